/*
 * Computes SHA-256 through OpenSSL, either in one call over bytes in memory or piece by piece with
 * Sha256Stream, whose context lives from constructor to destructor.
 */
#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/hex.h"

namespace common {
namespace {

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr); }

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context(ctx_)); }

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(context(ctx_), bytes.data(), bytes.size()); }

// Ends the current digest and starts a new one on the same context, so the next update begins a
// fresh message. A second finish straight after gives the digest of empty input, not the previous
// result again.
std::array<uint8_t, 32> Sha256Stream::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context(ctx_), digest.data(), &length);
  EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256Stream::finish_hex() { return hex_lower(finish()); }

}  // namespace common
