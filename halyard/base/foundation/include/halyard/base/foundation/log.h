#pragma once
// Halyard's log: each line belongs to a category (the part of the app that wrote it) and goes
// through the shared log facility (common/log.h) with the target "halyard.<category>". The app
// installs installAppLog() at launch, which writes every line to logs/halyard.log in its data
// folder and to stderr; tests read the lines with common::LogCapture and logCategory().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "halyard/base/foundation/app_paths.h"

namespace halyard {

enum class LogCategory {
  general,      // lines without a category of their own (file and process failures)
  server,       // the phone-link server
  permissions,  // the permission monitor
  quickaccess,  // the status-bar item and hot key
  selftest,     // the command-line self-tests
  pairing,      // phone pairing
  punch,        // UDP hole punching
};

std::string_view logCategoryName(LogCategory category);
// The log target of a category: "halyard." + its name.
std::string logTarget(LogCategory category);
// The category of an event written through this channel, or nothing for other events.
std::optional<LogCategory> logCategory(const common::LogEvent& event);

// Writes one line; `text` is the whole line as the reader should see it.
void logLine(LogCategory category, common::LogLevel level, std::string text);
inline void logInfo(LogCategory category, std::string text) {
  logLine(category, common::LogLevel::Info, std::move(text));
}
inline void logError(LogCategory category, std::string text) {
  logLine(category, common::LogLevel::Error, std::move(text));
}

// Text that came from another device (a name, a reason), as one log line may quote it: control
// characters, backslashes and bytes that are not UTF-8 are written as escapes ("\n", "\\",
// "\x1b"), and past `maxBytes` the rest is cut with "…", so a peer can neither start a line of
// its own nor fill the log with one field.
std::string logSafe(std::string_view peerText, size_t maxBytes = 80);

// Lets through at most `burst` lines per `window` of a kind that a stranger can provoke at will
// (failed authentications, forged datagrams); how many were held back is told with the next
// line let through. Thread-safe.
class LogThrottle {
 public:
  using Duration = std::chrono::nanoseconds;
  LogThrottle(size_t burst, Duration window) : burst_(burst), window_(window) {}

  // Whether a line may be written at `now` (a monotonic time); `suppressed` gets the number held
  // back since the last line let through.
  bool allow(Duration now, size_t* suppressed = nullptr);

 private:
  std::mutex mutex_;
  size_t burst_;
  Duration window_;
  std::optional<Duration> windowStart_;
  size_t inWindow_ = 0;
  size_t held_ = 0;
};

// halyard.log's size cap: a line that would take the file past it first moves the file to
// halyard.log.1 (replacing the one before), so the log never holds more than twice the cap.
inline constexpr uint64_t kLogFileCap = 16ull * 1024 * 1024;

// An append-only file that rotates to "<path>.1" once it would exceed its cap. Thread-safe.
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path path, uint64_t cap);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  void write(std::string_view line);

 private:
  void open();

  std::mutex mutex_;
  std::filesystem::path path_;
  uint64_t cap_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Sends every line at or above `minLevel` to <logs>/halyard.log (created with its folder, lines
// appended, each stamped with the UTC time, rotated at `cap`) and to stderr. Once per process;
// false when a destination was installed already. A log file that cannot be opened leaves stderr
// alone.
bool installAppLog(const AppPaths& paths, common::LogLevel minLevel = common::LogLevel::Info,
                   uint64_t cap = kLogFileCap);

}  // namespace halyard
