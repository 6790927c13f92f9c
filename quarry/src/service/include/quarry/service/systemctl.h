#pragma once
// Calls into the user's service manager: `systemctl --user`, run with a time limit. Setting
// QUARRY_NO_SYSTEMCTL (or QUARRY_NO_LAUNCHCTL, the name other builds use) to any value, empty
// included, skips every call as if it had succeeded, for tests and for machines without a
// user service manager.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::service {

inline constexpr std::string_view kSkipVariable = "QUARRY_NO_SYSTEMCTL";
inline constexpr std::string_view kSkipVariableOtherName = "QUARRY_NO_LAUNCHCTL";
inline constexpr std::chrono::seconds kSystemctlTimeLimit{30};

struct SystemctlRun {
  int exit_code = 0;  // -1 when it had to be stopped at the time limit or died by a signal
  std::string out;
  std::string err;  // what it said on standard error, or why it was stopped
  bool succeeded() const { return exit_code == 0; }
};

// Runs "systemctl --user" with `args`, stopping it after `limit`. Fails only when systemctl
// cannot be started, with the context "could not run systemctl".
// Whether the skip variable is set, so that no systemctl call is made.
bool systemctl_skipped();

Result<SystemctlRun> systemctl(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = kSystemctlTimeLimit);

// Loads the unit file of `label` afresh and enables and starts it ("daemon-reload", then
// "enable --now"); a failed attempt is tried again after `wait`, five attempts in all. Fails
// with "systemctl --user enable --now failed for <label>: <its last error output>".
Result<void> enable_with_retry(std::string_view label, std::chrono::milliseconds wait);

}  // namespace quarry::service
