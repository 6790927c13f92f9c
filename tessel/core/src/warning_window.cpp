/*
 * Limits repeated warnings: a cause is logged once, then held back until the window has passed,
 * and the next line logged says how many were suppressed. warn builds the cause key and asks the
 * shared process window, whose admit decides under a mutex.
 */
#include "tessel/core/warning_window.h"

namespace tessel::warning_window {

// Returns nothing when the warning must be held back, otherwise the number suppressed since it was
// last shown. Two calls inside the window followed by one after it give nullopt, nullopt and 2.
std::optional<uint64_t> WarningWindow::admit(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = seen_.find(std::string(cause));
  if (found == seen_.end()) {
    // Bounds the memory used. Emptying the map also forgets the pending counts, so known causes
    // are shown again as new.
    if (seen_.size() >= kMaxCauses) seen_.clear();
    seen_.emplace(std::string(cause), Seen{now, 0});
    return uint64_t{0};
  }
  Seen& seen = found->second;
  // Measured from the last warning shown, not the last one tried, so a steady stream still gets
  // through once per window.
  if (now - seen.shown < window_) {
    ++seen.held_back;
    return std::nullopt;
  }
  const uint64_t held_back = seen.held_back;
  seen = Seen{now, 0};
  return held_back;
}

void WarningWindow::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

WarningWindow& process_window() {
  static WarningWindow window;
  return window;
}

void warn(std::string target, std::string message, std::string_view cause_detail,
          std::vector<common::LogField> fields) {
  // Comes before admit, so a warning the log would drop neither opens a window nor adds to a
  // count.
  if (!common::log_event_enabled(common::LogLevel::Warn, target)) return;
  // The line breaks separate the parts, so that target "ab" with message "c" does not share a key
  // with "a" and "bc".
  std::string cause = target + '\n' + message + '\n';
  cause.append(cause_detail);
  const auto admitted = process_window().admit(cause);
  if (!admitted) return;
  if (*admitted > 0) fields.push_back(common::LogField::number("suppressed", *admitted));
  common::log(common::LogLevel::Warn, std::move(target), std::move(message), std::move(fields));
}

}  // namespace tessel::warning_window
