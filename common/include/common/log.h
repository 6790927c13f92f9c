#pragma once
// Structured log events: a level, a target naming the module, a fixed message and named
// fields. Events go to the installed sinks (stderr by default); tests install a capture sink.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

std::string_view log_level_name(LogLevel level);

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string target;   // module path, e.g. "tessel_kv_quant::kvcache::update"
  std::string message;  // fixed text; variable parts go in fields
  std::vector<LogField> fields;

  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Emits an event to every installed sink, or to stderr when none is installed. Events below
// the minimum level are dropped before formatting.
void log_event(LogEvent event);
void log(LogLevel level, std::string target, std::string message, std::vector<LogField> fields = {});

void set_min_log_level(LogLevel level);
LogLevel min_log_level();
// Whether an event of this level reaches anyone: at or above the minimum level, or while a
// sink is installed (sinks see every level). Code on hot paths tests it before building the
// event's texts.
bool log_enabled(LogLevel level);

// One line of text for an event: "LEVEL target: message name=value ...".
std::string format_log_line(const LogEvent& event);

// Installs a sink for its lifetime; sinks nest (all installed sinks receive every event).
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  size_t id_;
};

// Collects every event emitted while it lives, across threads; for tests.
class LogCapture {
 public:
  LogCapture();
  std::vector<LogEvent> events() const;
  // Events whose message contains the text (all events for an empty text).
  std::vector<LogEvent> find(std::string_view message_part) const;
  bool contains(LogLevel level, std::string_view message_part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
  ScopedLogSink sink_;
};

}  // namespace common
