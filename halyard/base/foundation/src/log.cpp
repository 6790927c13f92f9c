/*
 * Turns categorised log calls into common log events and writes those events to a size-capped file
 * and to stderr. logLine marks an event with a target such as "halyard.server", and logCategory
 * reads the category back out of it. Once installAppLog has put an AppLog in place, emit stamps an
 * event and passes the line to the RotatingLogFile it owns. logSafe and LogThrottle stand apart
 * from that path: one escapes text and bounds its length, the other limits how often a call is let
 * through.
 */
#include "halyard/base/foundation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/fd.h"
#include "common/utf8.h"

namespace halyard {
namespace {

constexpr std::string_view kTargetPrefix = "halyard.";

// Searched in both directions, by value for the name and by name for the value, so names must stay
// distinct. A category without a row here is logged as "general".
constexpr std::array<std::pair<LogCategory, std::string_view>, 7> kCategories{{
    {LogCategory::general, "general"},
    {LogCategory::server, "server"},
    {LogCategory::permissions, "permissions"},
    {LogCategory::quickaccess, "quickaccess"},
    {LogCategory::selftest, "selftest"},
    {LogCategory::pairing, "pairing"},
    {LogCategory::punch, "punch"},
}};

std::string utcStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same clock reading, so they cannot fall on either side
  // of a second's turn.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text.data();
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    // A short write carries on from the first unwritten byte.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class AppLog final : public common::LogSubscriber {
 public:
  AppLog(std::unique_ptr<RotatingLogFile> file, common::LogLevel minLevel)
      : file_(std::move(file)), minLevel_(minLevel) {}

  std::optional<common::LogLevel> max_level() const override { return minLevel_; }
  // Levels grow with severity: with a minimum of Info, Debug is refused and Error passes.
  bool enabled(common::LogLevel level, std::string_view) const override { return level >= minLevel_; }

  void emit(const common::LogEvent& event) override {
    // The line is built before the lock is taken, so threads wait for one another only while
    // writing. The lock keeps the file and stderr in the same order.
    std::string line = utcStamp() + " " + common::format_log_line(event) + "\n";
    std::lock_guard lock(mutex_);
    if (file_->isOpen()) file_->write(line);
    writeAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<RotatingLogFile> file_;
  common::LogLevel minLevel_;
};

}  // namespace

std::string_view logCategoryName(LogCategory category) {
  for (const auto& [value, name] : kCategories)
    if (value == category) return name;
  return "general";
}

std::string logTarget(LogCategory category) { return std::string(kTargetPrefix) + std::string(logCategoryName(category)); }

std::optional<LogCategory> logCategory(const common::LogEvent& event) {
  std::string_view target = event.target;
  if (!target.starts_with(kTargetPrefix)) return std::nullopt;
  // "halyard.server" loses its first 8 characters and "server" is looked up; the match must be
  // exact.
  target.remove_prefix(kTargetPrefix.size());
  for (const auto& [value, name] : kCategories)
    if (name == target) return value;
  return std::nullopt;
}

void logLine(LogCategory category, common::LogLevel level, std::string text) {
  // Checked first so that a level nobody wants costs no target string.
  if (!common::log_enabled(level)) return;
  common::log(level, logTarget(category), std::move(text));
}

// Escapes control characters and bytes that are not valid UTF-8, so the result stays on one line,
// while whole UTF-8 sequences are copied as they are. The backslash is doubled so that a typed
// "\n" differs from an escaped line break.
std::string logSafe(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // The limit is tested before each character, never inside one, so a sequence or escape is not
    // split. The result can therefore pass maxBytes by the end of that character plus the
    // ellipsis.
    if (out.size() >= maxBytes) {
      out += "…";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = byte < 0x80 ? 1 : common::utf8_sequence_length(text, at);
    if (length > 1) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    ++at;
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

bool LogThrottle::allow(Duration now, size_t* suppressed) {
  std::lock_guard lock(mutex_);
  // A window opens with the first call after the last one ran out, not on a fixed grid. A clock
  // that has gone backwards also opens a new one, or calls could be held until it caught up.
  if (!windowStart_ || now - *windowStart_ >= window_ || now < *windowStart_) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= burst_) {
    ++held_;
    return false;
  }
  ++inWindow_;
  // Only an allowed call reports the held count, which is then zeroed, so each refusal is reported
  // at most once.
  if (suppressed) *suppressed = held_;
  held_ = 0;
  return true;
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, uint64_t cap) : path_(std::move(path)), cap_(cap) {
  open();
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  size_ = 0;
  if (fd_ < 0) return;
  // O_APPEND moves the offset only when writing, so the end is sought to learn what an existing
  // file already holds.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
}

void RotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // An empty file takes a line longer than the cap, since rotating could not make room for it.
  // With a cap of 100 and 95 bytes written, a 10-byte line rotates first.
  if (size_ > 0 && size_ + line.size() > cap_) {
    ::close(fd_);
    fd_ = -1;
    std::filesystem::path older = path_;
    older += ".1";
    std::error_code ec;
    // Replaces an earlier ".1", so one old file is kept. If the rename fails, open() returns to
    // the same file and appends.
    std::filesystem::rename(path_, older, ec);
    open();
    if (fd_ < 0) return;
  }
  writeAll(fd_, line);
  size_ += line.size();
}

bool installAppLog(const AppPaths& paths, common::LogLevel minLevel, uint64_t cap) {
  if (common::log_subscriber_installed()) return false;
  std::error_code ec;
  // A failure here is not fatal: the file then stays closed and AppLog writes to stderr alone.
  std::filesystem::create_directories(paths.logsDir(), ec);
  auto file = std::make_unique<RotatingLogFile>(paths.logsDir() / "halyard.log", cap);
  return common::install_log_subscriber(std::make_shared<AppLog>(std::move(file), minLevel));
}

}  // namespace halyard
