#pragma once
// Structured log events: a level, a target naming the module, a fixed message and named
// fields. Events go to the installed sinks (stderr by default); tests install a capture sink.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

std::string_view log_level_name(LogLevel level);

// How a field's value is written where types show (JSON log lines): text as a string, the
// others as JSON numbers and booleans. The value itself is always kept as text.
enum class LogValueKind : uint8_t { Text, Integer, Float, Bool };

struct LogField {
  std::string name;
  std::string value;
  LogValueKind kind = LogValueKind::Text;

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static LogField number(std::string name, T value) {
    return {std::move(name), std::to_string(value), LogValueKind::Integer};
  }
  // Shortest round-trip digits of the value's own width; a value that is not finite is
  // written as text ("inf", "NaN").
  static LogField number(std::string name, double value);
  static LogField number(std::string name, float value);
  static LogField boolean(std::string name, bool value) {
    return {std::move(name), value ? "true" : "false", LogValueKind::Bool};
  }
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

// The program's own destination for events (its log files and console), with its own filter.
// At most one is installed per process, and it stays for the rest of the process.
class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  // The most verbose level that any target lets through; nothing when every event is off.
  virtual std::optional<LogLevel> max_level() const = 0;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  // Called on the emitting thread for each event that passes `enabled`.
  virtual void emit(const LogEvent& event) = 0;
};

// False (and nothing changes) when a subscriber is installed already.
bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber);
bool log_subscriber_installed();

// Emits an event to every installed sink and to the subscriber when its filter lets it through;
// with neither installed, to stderr when the event is at or above the minimum level.
void log_event(LogEvent event);
void log(LogLevel level, std::string target, std::string message, std::vector<LogField> fields = {});

void set_min_log_level(LogLevel level);
LogLevel min_log_level();
// Whether an event of this level may reach anyone: the subscriber's most verbose level (the
// minimum level when there is no subscriber), or any level while a sink is installed (sinks
// see every level). Code on hot paths tests it before building the
// event's texts.
bool log_enabled(LogLevel level);

// Whether an event of this level and target would reach anyone now (the full check that
// log_event makes, filter and target included).
bool log_event_enabled(LogLevel level, std::string_view target);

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
