#pragma once
// The sealed lines of one connection: each line is {"s":"<Base64>"} where the bytes are a
// ChaCha20-Poly1305 box (12-byte nonce, ciphertext, 16-byte tag) under the session key, with a
// fresh random nonce per line and no associated data.
//
// A channel also remembers the nonce of every box it sealed or opened and refuses a box whose
// nonce it has seen: a recorded request sent again, or one of our own events reflected back,
// opens to nothing instead of running twice.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "halyard/phonelink/crypto.h"

namespace halyard::wire {

class SecureChannel {
 public:
  explicit SecureChannel(const crypto::Key32& key) : key_(key) {}

  // The envelope line (with its line feed) of `plaintext`; nothing when sealing fails.
  std::optional<std::string> seal(std::string_view plaintext);
  // The plaintext of one envelope line (without its line feed); nothing for anything that is not
  // an envelope, whose "s" is not canonical Base64, is shorter than 28 bytes, fails
  // authentication or repeats a known nonce.
  std::optional<std::string> open(std::string_view line);

  // The envelope line of an already sealed box.
  static std::string envelope(std::string_view box);

 private:
  crypto::Key32 key_;
  std::unordered_set<std::string> nonces_;
};

}  // namespace halyard::wire
