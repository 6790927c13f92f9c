#pragma once
// Random values from the operating system's random source.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace common {

// Fills `out` from the system's random source; the error is the system's text.
Result<void, std::string> fill_random(std::span<uint8_t> out);

// The 32 lowercase hexadecimal digits, without dashes, of a new random version-4 UUID
// (RFC 4122 variant).
std::string uuid_v4_hex();

}  // namespace common
