#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/hex.h"

namespace common {

Result<void, std::string> fill_random(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string uuid_v4_hex() {
  uint8_t bytes[16];
  if (!fill_random(bytes).ok()) {
    // getrandom only fails on kernels without it; the library's device reads the same source.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_lower(bytes);
}

}  // namespace common
