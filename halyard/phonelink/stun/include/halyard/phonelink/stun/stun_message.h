#pragma once
// The two STUN messages the probe uses: a binding request (the 20-byte header alone) and the
// XOR-MAPPED-ADDRESS of a binding success response. Nothing else of STUN is read or sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard::stun {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr std::array<uint8_t, 4> kMagicCookie{0x21, 0x12, 0xa4, 0x42};
inline constexpr size_t kHeaderSize = 20;

struct BindingRequest {
  std::string bytes;  // 00 01 00 00, the magic cookie, the transaction id
  TransactionId transaction{};
};

// A request with a fresh transaction id from the system's secure random generator.
BindingRequest makeBindingRequest();

// The IPv4 XOR-MAPPED-ADDRESS of a binding success response (01 01) carrying `transaction`;
// nothing for anything else, including an attribute that runs past the end before one is
// found. MAPPED-ADDRESS and IPv6 addresses are never used.
std::optional<PeerEndpoint> parseBindingResponse(std::string_view bytes, const TransactionId& transaction);

}  // namespace halyard::stun
