#include "halyard/app/launch/launch_arguments.h"

#include <algorithm>

namespace halyard {

bool LaunchArguments::has(std::string_view flag) const {
  return std::ranges::any_of(values, [&](const std::string& value) { return value == flag; });
}

bool LaunchArguments::hasPrefix(std::string_view prefix) const {
  return std::ranges::any_of(values, [&](const std::string& value) { return value.starts_with(prefix); });
}

}  // namespace halyard
