#pragma once
// The STUN servers the probe asks, every one in every cycle: a user-defaults setting, else two
// public servers on UDP 19302.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/foundation/defaults.h"

namespace halyard {

struct StunServer {
  std::string host;  // a name or a dotted-decimal address
  uint16_t port = 0;

  bool operator==(const StunServer&) const = default;
};

namespace stun {
inline constexpr uint16_t kDefaultPort = 19302;
// Text: "host:port" entries separated by spaces or commas.
inline constexpr std::string_view kServersKey = "punch.stunServers";
}  // namespace stun

std::vector<StunServer> defaultStunServers();

// The entries of the setting's text, in order; nothing when the text holds an entry that is not
// "host:port" or holds none.
std::optional<std::vector<StunServer>> parseStunServers(std::string_view text);

// The setting when it reads as a list, else the defaults.
std::vector<StunServer> stunServers(const Defaults& defaults);

}  // namespace halyard
