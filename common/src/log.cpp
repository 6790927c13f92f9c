/*
 * Delivers log events to temporary sinks, to one installed subscriber or to stderr. log_event
 * serves the registered sinks first; an installed subscriber then decides for itself, and stderr
 * is used only when there is neither. The level checks read atomics that mirror this state, so
 * they take no lock of their own. ScopedLogSink ties a sink's registration to its own lifetime,
 * and LogCapture collects events through such a sink.
 */
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>

#include "common/float_format.h"

namespace common {
namespace {

// Events are handed to sinks outside the registry's lock, so removing a sink waits until the
// calls already running it have returned: what a sink refers to may go as soon as its
// ScopedLogSink does.
struct SinkEntry {
  LogSink sink;
  size_t running = 0;  // calls in progress; under the registry's mutex
};

struct SinkRegistry {
  std::mutex mutex;
  std::condition_variable idle;  // some sink's last running call returned
  std::vector<std::pair<size_t, std::shared_ptr<SinkEntry>>> sinks;
  // Ids only grow, so a sink still finds its own entry after others have been erased.
  size_t next_id = 1;
};

// The sinks one event is being given to, marked as running until it goes.
class RunningSinks {
 public:
  // Copies the entries and raises their counts under one lock, so a sink removed afterwards still
  // counts as running. The shared pointers keep the entries alive until the destructor has lowered
  // the counts.
  explicit RunningSinks(SinkRegistry& reg) : reg_(reg) {
    std::lock_guard lock(reg_.mutex);
    for (const auto& [id, entry] : reg_.sinks) {
      ++entry->running;
      entries_.push_back(entry);
    }
  }
  ~RunningSinks() {
    if (entries_.empty()) return;
    std::lock_guard lock(reg_.mutex);
    for (const auto& entry : entries_) --entry->running;
    // Waiters for different sinks share this condition variable, so waking just one could wake the
    // wrong one.
    reg_.idle.notify_all();
  }
  // A copy would lower the counts a second time.
  RunningSinks(const RunningSinks&) = delete;
  RunningSinks& operator=(const RunningSinks&) = delete;

  const std::vector<std::shared_ptr<SinkEntry>>& entries() const { return entries_; }

 private:
  SinkRegistry& reg_;
  std::vector<std::shared_ptr<SinkEntry>> entries_;
};

SinkRegistry& registry() {
  static SinkRegistry instance;
  return instance;
}

std::atomic<int> g_min_level{static_cast<int>(LogLevel::Info)};
// Changed along with SinkRegistry::sinks under its mutex, so that the level checks need no lock.
std::atomic<int> g_sink_count{0};

// Above every level: the subscriber lets nothing through.
constexpr int kNothing = static_cast<int>(LogLevel::Error) + 1;

// Written once, before g_subscriber_installed turns true; read-only afterwards.
std::shared_ptr<LogSubscriber> g_subscriber;
std::atomic<bool> g_subscriber_installed{false};
std::atomic<int> g_subscriber_max{kNothing};
std::mutex g_install_mutex;

// The acquire load pairs with the release store in install_log_subscriber: whoever sees true also
// sees the stored maximum. From then on g_min_level has no effect.
int threshold() {
  return g_subscriber_installed.load(std::memory_order_acquire) ? g_subscriber_max.load(std::memory_order_relaxed)
                                                                 : g_min_level.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// Returns the first field of that name; the pointer holds only while the event's fields stay
// unchanged.
const std::string* LogEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// NaN and infinity are marked as text, because they are not numbers that JSON, for one, could
// hold.
LogField LogField::number(std::string name, double value) {
  return {std::move(name), format_f64(value), std::isfinite(value) ? LogValueKind::Float : LogValueKind::Text};
}

LogField LogField::number(std::string name, float value) {
  return {std::move(name), format_f32(value), std::isfinite(value) ? LogValueKind::Float : LogValueKind::Text};
}

// Succeeds once per process. max_level() is asked only here, so threshold() does not notice if the
// subscriber's answer changes later.
bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber_installed.load() || !subscriber) return false;
  const auto max = subscriber->max_level();
  g_subscriber_max.store(max ? static_cast<int>(*max) : kNothing);
  g_subscriber = std::move(subscriber);
  // Must come last, since other threads use g_subscriber without a lock once they see this flag.
  g_subscriber_installed.store(true, std::memory_order_release);
  return true;
}

bool log_subscriber_installed() { return g_subscriber_installed.load(std::memory_order_acquire); }

void set_min_log_level(LogLevel level) { g_min_level.store(static_cast<int>(level)); }
LogLevel min_log_level() { return static_cast<LogLevel>(g_min_level.load()); }

// Knows no target, so log_event_enabled may still refuse an event of the same level.
bool log_enabled(LogLevel level) {
  return static_cast<int>(level) >= threshold() || g_sink_count.load(std::memory_order_relaxed) > 0;
}

bool log_event_enabled(LogLevel level, std::string_view target) {
  if (g_sink_count.load(std::memory_order_relaxed) > 0) return true;
  if (g_subscriber_installed.load(std::memory_order_acquire)) return g_subscriber->enabled(level, target);
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

// Gives, for example, "WARN net: lost tries=3".
std::string format_log_line(const LogEvent& event) {
  std::string line(log_level_name(event.level));
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

void log_event(LogEvent event) {
  bool any_sink = false;
  {
    // The block ends the running marks before the subscriber is called.
    RunningSinks sinks(registry());
    // Capture sinks see every level so tests can assert on debug events too.
    for (const auto& entry : sinks.entries()) entry->sink(event);
    any_sink = !sinks.entries().empty();
  }
  if (g_subscriber_installed.load(std::memory_order_acquire)) {
    if (g_subscriber->enabled(event.level, event.target)) g_subscriber->emit(event);
    return;
  }
  if (any_sink) return;
  if (static_cast<int>(event.level) < g_min_level.load()) return;
  std::string line = format_log_line(event);
  line += '\n';
  // One write for the whole line, newline included, keeps lines from different threads apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log(LogLevel level, std::string target, std::string message, std::vector<LogField> fields) {
  log_event(LogEvent{level, std::move(target), std::move(message), std::move(fields)});
}

ScopedLogSink::ScopedLogSink(LogSink sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  id_ = reg.next_id++;
  reg.sinks.emplace_back(id_, std::make_shared<SinkEntry>(SinkEntry{std::move(sink)}));
  g_sink_count.fetch_add(1, std::memory_order_relaxed);
}

ScopedLogSink::~ScopedLogSink() {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  auto found =
      std::find_if(reg.sinks.begin(), reg.sinks.end(), [this](const auto& entry) { return entry.first == id_; });
  if (found == reg.sinks.end()) return;
  // Keeps the count alive for the wait, as erase drops the registry's reference.
  std::shared_ptr<SinkEntry> entry = found->second;
  reg.sinks.erase(found);
  g_sink_count.fetch_sub(1, std::memory_order_relaxed);
  // The wait releases the mutex, so running calls can end and lower the count; new events no
  // longer find the entry. A sink must not destroy its own ScopedLogSink, or it would wait for
  // itself.
  reg.idle.wait(lock, [&] { return entry->running == 0; });
}

// The lambda holds this, so the object must stay at its address while the sink is registered.
LogCapture::LogCapture()
    : sink_([this](const LogEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }) {}

// Returns a copy, so the caller can go through it while logging continues.
std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LogEvent> LogCapture::find(std::string_view message_part) const {
  std::lock_guard lock(mutex_);
  std::vector<LogEvent> out;
  for (const auto& e : events_)
    if (e.message.find(message_part) != std::string::npos) out.push_back(e);
  return out;
}

// Takes no lock itself, because find does. An empty message_part matches any message.
bool LogCapture::contains(LogLevel level, std::string_view message_part) const {
  for (const auto& e : find(message_part))
    if (e.level == level) return true;
  return false;
}

}  // namespace common
