#include "halyard/foundation/log.h"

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

namespace halyard {
namespace {

constexpr std::string_view kTargetPrefix = "halyard.";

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
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class AppLog final : public common::LogSubscriber {
 public:
  AppLog(common::UniqueFd file, common::LogLevel minLevel) : file_(std::move(file)), minLevel_(minLevel) {}

  std::optional<common::LogLevel> max_level() const override { return minLevel_; }
  bool enabled(common::LogLevel level, std::string_view) const override { return level >= minLevel_; }

  void emit(const common::LogEvent& event) override {
    std::string line = utcStamp() + " " + common::format_log_line(event) + "\n";
    std::lock_guard lock(mutex_);
    if (file_) writeAll(file_.get(), line);
    writeAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
  common::UniqueFd file_;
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
  target.remove_prefix(kTargetPrefix.size());
  for (const auto& [value, name] : kCategories)
    if (name == target) return value;
  return std::nullopt;
}

void logLine(LogCategory category, common::LogLevel level, std::string text) {
  if (!common::log_enabled(level)) return;
  common::log(level, logTarget(category), std::move(text));
}

bool installAppLog(const AppPaths& paths, common::LogLevel minLevel) {
  if (common::log_subscriber_installed()) return false;
  std::error_code ec;
  std::filesystem::create_directories(paths.logsDir(), ec);
  const auto file = paths.logsDir() / "halyard.log";
  common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  return common::install_log_subscriber(std::make_shared<AppLog>(std::move(fd), minLevel));
}

}  // namespace halyard
