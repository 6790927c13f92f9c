/*
 * Builds the binding request and reads the answer to it, working on raw bytes in network order.
 * The id that makeBindingRequest() returns beside the bytes is what the caller must pass to
 * parseBindingResponse() to recognise the answer.
 */
#include "halyard/phonelink/stun/stun_message.h"

#include <cstring>

#include "halyard/phonelink/crypto/crypto.h"

namespace halyard::stun {
namespace {

constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;

// The casts stop bytes above 0x7f from being sign-extended: d4 31 reads as 0xd431, 54321. The
// caller makes sure that `at + 1` is inside the bytes.
uint16_t readU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

}  // namespace

BindingRequest makeBindingRequest() {
  BindingRequest request;
  // The generator's status is not consulted: a failure leaves zeros, and the worst a
  // predictable id allows is a forged answer about this machine's own public address.
  const auto random = crypto::randomBytes(request.transaction.size());
  if (random) std::memcpy(request.transaction.data(), random->data(), request.transaction.size());
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string. The last two bytes are the message length, 0 as no attributes follow.
  request.bytes = std::string("\x00\x01\x00\x00", 4);
  request.bytes.append(reinterpret_cast<const char*>(kMagicCookie.data()), kMagicCookie.size());
  request.bytes.append(reinterpret_cast<const char*>(request.transaction.data()), request.transaction.size());
  return request;
}

std::optional<PeerEndpoint> parseBindingResponse(std::string_view bytes, const TransactionId& transaction) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  if (static_cast<uint8_t>(bytes[0]) != 0x01 || static_cast<uint8_t>(bytes[1]) != 0x01) return std::nullopt;
  if (std::memcmp(bytes.data() + 8, transaction.data(), transaction.size()) != 0) return std::nullopt;
  size_t at = kHeaderSize;
  // `at` never passes the end here, thanks to the check at the bottom of the loop, so the
  // subtraction cannot wrap.
  while (bytes.size() - at >= 4) {
    const uint16_t type = readU16(bytes, at);
    const uint16_t length = readU16(bytes, at + 2);
    const size_t end = at + 4 + length;
    if (end > bytes.size()) return std::nullopt;
    // The value holds a reserved byte, the family, two port bytes and four address bytes;
    // requiring 8 keeps the reads below inside the attribute.
    if (type == kXorMappedAddress && length >= 8 && static_cast<uint8_t>(bytes[at + 5]) == kFamilyIPv4) {
      // The port is XORed with the cookie's first two bytes: f5 23 on the wire becomes 0xd431,
      // port 54321. The address uses all four, so a first byte of 0xea becomes 203.
      const uint16_t port = readU16(bytes, at + 6) ^ 0x2112;
      std::string host;
      for (size_t i = 0; i < 4; ++i) {
        if (i > 0) host += '.';
        host += std::to_string(static_cast<uint8_t>(bytes[at + 8 + i]) ^ kMagicCookie[i]);
      }
      return PeerEndpoint{std::move(host), port};
    }
    // Attributes are padded to four bytes, and the length leaves the padding out: a length of 5
    // skips 3 more bytes, a length of 8 none.
    at = end + (4 - length % 4) % 4;
    if (at > bytes.size()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halyard::stun
