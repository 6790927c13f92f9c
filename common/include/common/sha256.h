#pragma once
// SHA-256 digests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

std::array<uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace common
