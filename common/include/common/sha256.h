#pragma once
// SHA-256 digests, of bytes in memory or fed piece by piece.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

std::array<uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A digest fed piece by piece (a download as it arrives, a file read in pieces).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream then starts again from nothing.
  std::array<uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_;  // the OpenSSL digest context
};

}  // namespace common
