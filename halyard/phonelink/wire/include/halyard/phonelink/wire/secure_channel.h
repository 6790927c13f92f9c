#pragma once
// The sealed lines of one connection: each line is {"s":"<Base64>"} where the bytes are a
// ChaCha20-Poly1305 box (12-byte nonce, ciphertext, 16-byte tag) under the session key, with no
// associated data. The nonce is the line's place in its direction: four bytes naming the
// direction (big-endian 1 for the Mac's lines, 2 for the phone's), then eight bytes counting
// the lines that side sealed before it (big-endian, from 0).
//
// A channel opens only the next line of the other direction: a line dropped, repeated, moved or
// reflected back opens to nothing, and its connection ends, so a relay cannot cut or reorder an
// answer unnoticed.

#include <optional>
#include <string>
#include <cstdint>
#include <string_view>

#include "halyard/phonelink/crypto/crypto.h"

namespace halyard::wire {

// The two directions of a channel, named by the side that seals.
enum class ChannelSide : uint32_t { mac = 1, phone = 2 };

class SecureChannel {
 public:
  SecureChannel(const crypto::Key32& key, ChannelSide own) : key_(key), own_(own) {}

  // The envelope line (with its line feed) of `plaintext`; nothing when sealing fails.
  std::optional<std::string> seal(std::string_view plaintext);
  // The plaintext of one envelope line (without its line feed); nothing for anything that is not
  // an envelope, whose "s" is not canonical Base64, is shorter than 28 bytes, is not the other
  // side's next line or fails authentication.
  std::optional<std::string> open(std::string_view line);

  // The envelope line of an already sealed box.
  static std::string envelope(std::string_view box);
  // The nonce of a direction's line number `sequence`.
  static std::string lineNonce(ChannelSide sender, uint64_t sequence);

 private:
  crypto::Key32 key_;
  ChannelSide own_;
  // Move only together with a line sealed or opened: each names the next nonce of its direction.
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

}  // namespace halyard::wire
