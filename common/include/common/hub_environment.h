#pragma once
// The model hub as the machine's environment names it. The hub's own clients read the same
// variables, so a machine set up for them (a mirror, a longer read time-out, no network at all)
// downloads every program's models the same way.

#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

struct HubEnvironment {
  std::string endpoint = std::string(kDefaultHubUrl);  // HF_ENDPOINT, without trailing '/'
  std::optional<long> read_timeout_seconds;            // HF_HUB_DOWNLOAD_TIMEOUT
  bool offline = false;                                // HF_HUB_OFFLINE set to a true value
};

// What the variables say now; a variable that is unset, empty or not understood keeps its default.
HubEnvironment hub_environment();

// The message of a download refused because HF_HUB_OFFLINE is set.
inline constexpr std::string_view kOfflineRefusal = "the model hub is not used while HF_HUB_OFFLINE is set";

}  // namespace common
