#pragma once
// The process arguments as the launch reads them. A switch counts either as a whole argument
// (the stand-alone diagnostics, the model diagnostic) or as the start of one (any "--selftest…"
// run wants the phone-link server and no first-run tour); a switch inside another argument
// counts for neither.

#include <string>
#include <string_view>
#include <vector>

namespace halyard {

inline constexpr std::string_view kSelfTestPunch = "--selftest-punch";
inline constexpr std::string_view kSelfTestPhoneLink = "--selftest-phonelink";
inline constexpr std::string_view kSelfTestModel = "--selftest-model";
inline constexpr std::string_view kSelfTestPrefix = "--selftest";
inline constexpr std::string_view kOnboarding = "--onboarding";

struct LaunchArguments {
  std::vector<std::string> values;  // the program path first, as the process got them

  bool has(std::string_view flag) const;
  bool hasPrefix(std::string_view prefix) const;
};

}  // namespace halyard
