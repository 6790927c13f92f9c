#pragma once
// Warnings that a lasting cause would repeat on every request (a full disk under TESSEL_HOME
// fails every metrics write) are let through once per cause per time window; the ones held
// back are counted and the count rides on the next warning let through.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"

namespace tessel::warning_window {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kDefaultWindow = std::chrono::seconds(60);

class WarningWindow {
 public:
  explicit WarningWindow(Clock::duration window = kDefaultWindow) : window_(window) {}

  // Nothing while a warning of this cause was let through less than a window ago (the call is
  // counted); otherwise the number held back since the last one let through.
  std::optional<uint64_t> admit(std::string_view cause, Clock::time_point now = Clock::now());

  // Forgets every cause.
  void clear();

 private:
  struct Seen {
    Clock::time_point shown;
    uint64_t held_back = 0;
  };
  // Causes carry error texts, which vary; past this many the table starts afresh.
  static constexpr size_t kMaxCauses = 256;

  Clock::duration window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;  // guarded by mutex_
};

// The process's window, shared by every repeated warning.
WarningWindow& process_window();

// A WARN event through the process's window. The cause is the message and `cause_detail`
// (the error text): the same failure of another step is the same cause. A warning let through
// after others were held back carries their number in the field `suppressed`.
void warn(std::string target, std::string message, std::string_view cause_detail,
          std::vector<common::LogField> fields = {});

}  // namespace tessel::warning_window
