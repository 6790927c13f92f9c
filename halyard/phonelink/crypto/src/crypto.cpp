/*
 * Wraps OpenSSL's handle-based calls in functions over byte strings and 32-byte arrays. Most
 * functions chain their calls with ||, so the first failing step ends the work, and the unique_ptr
 * handles free whatever was made. X25519 and Ed25519 share the same pair helpers and differ in the
 * type number passed in. For encryption, seal draws a nonce and leaves the rest to sealWithNonce,
 * while open and openInPlace read back the layout it writes. HmacSha256 is the one type that keeps
 * OpenSSL state between calls.
 */
#include "halyard/phonelink/crypto/crypto.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "common/sha256.h"

namespace halyard::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Reads both halves out of an OpenSSL key, which stays the caller's to free. Each size goes in as
// the room available and comes back as the bytes written, hence the check for 32 after each call.
std::optional<KeyPair> pairOf(EVP_PKEY* key) {
  KeyPair pair;
  size_t privateSize = pair.privateKey.size();
  size_t publicSize = pair.publicKey.size();
  if (EVP_PKEY_get_raw_private_key(key, pair.privateKey.data(), &privateSize) != 1 || privateSize != 32) return {};
  if (EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &publicSize) != 1 || publicSize != 32) return {};
  return pair;
}

std::optional<KeyPair> generatePair(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return {};
  // Keygen hands over a bare pointer; from here the unique_ptr frees it, also when pairOf fails.
  Pkey key(raw);
  return pairOf(key.get());
}

// The private bytes are enough: OpenSSL works out the public half, which pairOf then reads back.
std::optional<KeyPair> pairFromPrivate(int type, const Key32& privateKey) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return {};
  return pairOf(key.get());
}

}  // namespace

std::string_view view(const Key32& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

std::optional<Key32> key32(std::string_view bytes) {
  if (bytes.size() != 32) return {};
  Key32 key;
  std::memcpy(key.data(), bytes.data(), 32);
  return key;
}

std::optional<std::string> randomBytes(size_t count) {
  std::string out(count, '\0');
  // A count of 0 skips the generator and gives an empty string, which is a success and differs
  // from the empty optional of a failure.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) return {};
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view bytes) { return common::sha256(bytes); }

Key32 hmacSha256(std::string_view key, std::string_view message) {
  Key32 out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(message), message.size(), out.data(), &size);
  return out;
}

// Frees its handles itself, since they are raw pointers. Both free functions accept null, so a
// state that was only partly set up can be destroyed too.
struct HmacSha256::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  bool keyed = false;
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state_->mac) state_->ctx = EVP_MAC_CTX_new(state_->mac);
  // OSSL_PARAM takes a non-const pointer, so the name sits in a local array. The length 0 passed
  // below tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // Set to true only when fetch, context and keying have all worked; the call operator tests it
  // before it touches the context.
  state_->keyed = state_->ctx && EVP_MAC_init(state_->ctx, bytesOf(key), key.size(), params) == 1;
}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
HmacSha256::~HmacSha256() = default;

Key32 HmacSha256::operator()(std::string_view message) { return (*this)({}, message); }

// Feeds the two parts one after the other, so the tag depends on the joined bytes and not on where
// they were split: "ab" with "cd" gives the tag of "abcd". Each call restarts the shared context,
// which is why two threads may not use one object together.
Key32 HmacSha256::operator()(std::string_view prefix, std::string_view message) {
  Key32 out{};
  size_t size = 0;
  // Initialising without a key starts a new message under the key already set.
  if (!state_->keyed || EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1 ||
      (!prefix.empty() && EVP_MAC_update(state_->ctx, bytesOf(prefix), prefix.size()) != 1) ||
      EVP_MAC_update(state_->ctx, bytesOf(message), message.size()) != 1 ||
      EVP_MAC_final(state_->ctx, out.data(), &size, out.size()) != 1)
    return Key32{};
  return out;
}

bool equal(const Key32& a, const Key32& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Runs extract and expand in one derive call; the digest, salt, key and info must be set after
// derive_init and before it. SHA-256 limits the output to 255 blocks of 32 bytes, so a length of
// 8160 works and 8161 gives an empty result.
std::optional<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  size_t outSize = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytesOf(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytesOf(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytesOf(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outSize) != 1 || outSize != length)
    return {};
  return out;
}

namespace x25519 {

std::optional<KeyPair> generate() { return generatePair(EVP_PKEY_X25519); }
std::optional<KeyPair> fromPrivate(const Key32& privateKey) { return pairFromPrivate(EVP_PKEY_X25519, privateKey); }

// Gives the raw X25519 output, with no key derivation applied; hkdfSha256 is the function here
// that turns such a secret into a key.
std::optional<Key32> agree(const Key32& privateKey, std::string_view peerPublic) {
  if (peerPublic.size() != 32) return {};
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublic), peerPublic.size()));
  if (!own || !peer) return {};
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 secret{};
  // In as the buffer's room, out as the length written; anything but 32 is refused below.
  size_t size = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != 32)
    return {};
  // A low-order peer key gives the all-zero secret, which would key every such peer alike.
  if (equal(secret, Key32{})) return {};
  return secret;
}

}  // namespace x25519

namespace ed25519 {

std::optional<KeyPair> generate() { return generatePair(EVP_PKEY_ED25519); }
std::optional<KeyPair> fromPrivate(const Key32& privateKey) { return pairFromPrivate(EVP_PKEY_ED25519, privateKey); }

std::optional<std::string> sign(const Key32& privateKey, std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestSign and cannot be fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytesOf(message),
                     message.size()) != 1)
    return {};
  signature.resize(size);
  return signature;
}

}  // namespace ed25519

namespace aead {

// A null output buffer is what marks the input as associated data. Call it after the cipher's init
// and before any text. Empty data needs no call and counts as success.
bool addAad(EVP_CIPHER_CTX* ctx, std::string_view aad, bool encrypt) {
  if (aad.empty()) return true;
  int ignored = 0;
  return (encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate)(ctx, nullptr, &ignored, bytesOf(aad),
                                                          static_cast<int>(aad.size())) == 1;
}

std::optional<std::string> sealWithNonce(const Key32& key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view aad) {
  // The nonce length is checked because the copy and the cipher's init both read 12 bytes from it.
  // The upper limit is there because OpenSSL takes lengths as int.
  if (nonce.size() != kNonceSize || plaintext.size() > static_cast<size_t>(INT32_MAX)) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // For 5 bytes of plaintext the box is 12 + 5 + 16 = 33 bytes: the nonce at 0, the ciphertext at
  // 12 and the tag at 17. Associated data is covered by the tag but not stored, so the opener must
  // supply the same bytes.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(dst, nonce.data(), kNonceSize);
  int written = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytesOf(nonce)) != 1 ||
      !addAad(ctx.get(), aad, true) ||
      EVP_EncryptUpdate(ctx.get(), dst + kNonceSize, &written, bytesOf(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + kNonceSize + written, &tail) != 1 ||
      static_cast<size_t>(written + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + kNonceSize + plaintext.size()) != 1)
    return {};
  return out;
}

std::optional<std::string> seal(const Key32& key, std::string_view plaintext) {
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return {};
  return sealWithNonce(key, *nonce, plaintext);
}

std::optional<std::string> open(const Key32& key, std::string_view combined, std::string_view aad) {
  if (combined.size() < kNonceSize + kTagSize || combined.size() > static_cast<size_t>(INT32_MAX)) return {};
  // A box of exactly 28 bytes holds an empty plaintext and, when its tag fits, opens to an empty
  // string, not to a failure.
  const size_t size = combined.size() - kNonceSize - kTagSize;
  const auto* src = bytesOf(combined);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  unsigned char tag[kTagSize];
  std::memcpy(tag, src + kNonceSize + size, kTagSize);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), src) != 1 ||
      !addAad(ctx.get(), aad, false) ||
      EVP_DecryptUpdate(ctx.get(), dst, &written, src + kNonceSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1)
    return {};
  return out;
}

// Takes no associated data, so a box sealed with some does not open here.
bool openInPlace(const Key32& key, std::string& box) {
  if (box.size() < kNonceSize + kTagSize || box.size() > static_cast<size_t>(INT32_MAX)) return false;
  const size_t size = box.size() - kNonceSize - kTagSize;
  auto* bytes = reinterpret_cast<unsigned char*>(box.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  unsigned char tag[kTagSize];
  std::memcpy(tag, bytes + kNonceSize + size, kTagSize);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes + kNonceSize, &written, bytes + kNonceSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes + kNonceSize + written, &tail) != 1)
    return false;
  // Cuts off the tag first, then moves the plaintext over the nonce: a 33-byte box shrinks to 17
  // bytes and then to the 5 of the plaintext.
  box.resize(kNonceSize + size);
  box.erase(0, kNonceSize);
  return true;
}

}  // namespace aead

}  // namespace halyard::crypto
