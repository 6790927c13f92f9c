/*
 * Builds whole STUN answers for the tests from nested pieces: xorMapped encodes an endpoint and
 * wraps it with attribute, and response puts a header before any run of attributes. Multi-byte
 * fields are written high byte first by shifting, so the result does not depend on the machine's
 * byte order.
 */
#pragma once
// STUN answers built byte by byte, as a server would write them.

#include <string>
#include <string_view>

#include "halyard/phonelink/stun/stun_message.h"

namespace halyard::stun_test {

inline std::string attribute(uint16_t type, std::string_view value, bool pad = true) {
  std::string out;
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xff);
  out += value;
  // The length field above counts the value without its padding: 5 bytes get 3 zeros, and 8 bytes
  // get none because of the outer % 4.
  if (pad) out.append((4 - value.size() % 4) % 4, '\0');
  return out;
}

// XOR-MAPPED-ADDRESS of an IPv4 endpoint.
inline std::string xorMapped(const uint8_t address[4], uint16_t port, uint8_t family = 0x01) {
  std::string value{'\0', static_cast<char>(family)};
  // Port 7 becomes 0x2115, written as 21 15.
  const uint16_t x = port ^ 0x2112;
  value += static_cast<char>(x >> 8);
  value += static_cast<char>(x & 0xff);
  for (size_t i = 0; i < 4; ++i) value += static_cast<char>(address[i] ^ stun::kMagicCookie[i]);
  return attribute(0x0020, value);
}

// The header's length is the true size of the attributes, so a test can pass a malformed attribute
// inside an otherwise consistent message.
inline std::string response(const stun::TransactionId& transaction, std::string_view attributes,
                            uint16_t type = 0x0101) {
  std::string out;
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  out += static_cast<char>(attributes.size() >> 8);
  out += static_cast<char>(attributes.size() & 0xff);
  out.append(reinterpret_cast<const char*>(stun::kMagicCookie.data()), 4);
  out.append(reinterpret_cast<const char*>(transaction.data()), transaction.size());
  out += attributes;
  return out;
}

}  // namespace halyard::stun_test
