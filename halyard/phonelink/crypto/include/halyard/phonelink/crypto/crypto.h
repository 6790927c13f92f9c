#pragma once
// The phone link's cryptography, one thin layer over OpenSSL: key agreement (X25519), the
// signing key pair (Ed25519), HKDF and HMAC over SHA-256, ChaCha20-Poly1305 and random bytes.
// Keys are plain 32-byte values; every function reports failure as an empty result and
// neither throws nor logs. Nothing here keeps a key beyond the call, except HmacSha256 for its
// own lifetime.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halyard::crypto {

using Key32 = std::array<uint8_t, 32>;

std::string_view view(const Key32& key);
// The first 32 bytes of `bytes` as a key; nothing when there are not exactly 32.
std::optional<Key32> key32(std::string_view bytes);

// `count` bytes from the system's cryptographically secure generator.
std::optional<std::string> randomBytes(size_t count);

std::array<uint8_t, 32> sha256(std::string_view bytes);
Key32 hmacSha256(std::string_view key, std::string_view message);
// HMAC-SHA256 under one key prepared once, for many messages under the same key (every
// datagram of the punched path): the one-shot form above sets the key up again per call, which
// costs more than hashing a full datagram. Holds the keyed state until it goes; one thread at a
// time.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  Key32 operator()(std::string_view message);
  // The tag of `prefix` followed by `message`, without joining them first.
  Key32 operator()(std::string_view prefix, std::string_view message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Constant time over all 32 bytes.
bool equal(const Key32& a, const Key32& b);
std::optional<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length);

// A key pair in raw form: the 32 private bytes and the 32 public ones.
struct KeyPair {
  Key32 privateKey{};
  Key32 publicKey{};
};

namespace x25519 {
std::optional<KeyPair> generate();
std::optional<KeyPair> fromPrivate(const Key32& privateKey);
// The shared secret; nothing for a public key of another length or an all-zero result.
std::optional<Key32> agree(const Key32& privateKey, std::string_view peerPublic);
}  // namespace x25519

namespace ed25519 {
std::optional<KeyPair> generate();
std::optional<KeyPair> fromPrivate(const Key32& privateKey);
// Only the tests sign: the app publishes its signing key and never signs.
std::optional<std::string> sign(const Key32& privateKey, std::string_view message);
}  // namespace ed25519

namespace aead {
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// nonce ‖ ciphertext ‖ tag under a fresh random nonce, no associated data.
std::optional<std::string> seal(const Key32& key, std::string_view plaintext);
// The same with a given 12-byte nonce (fixed vectors only: a nonce must never repeat). The
// protocol binds no associated data; `aad` is there for the standard's own vectors.
std::optional<std::string> sealWithNonce(const Key32& key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view aad = {});
// The plaintext of nonce ‖ ciphertext ‖ tag; nothing when shorter than 28 bytes or forged.
std::optional<std::string> open(const Key32& key, std::string_view combined, std::string_view aad = {});
// open() over the box's own bytes: on success `box` becomes the plaintext, with no second buffer
// (a line may carry megabytes of pictures). False when it does not open; `box` is then spoilt.
bool openInPlace(const Key32& key, std::string& box);
}  // namespace aead

}  // namespace halyard::crypto
