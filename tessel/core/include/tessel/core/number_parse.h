#pragma once
// Decimal integer reading with the standard error texts that the cache-type and switch messages
// quote.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessel {

// An optional "+" then one or more ASCII digits, at most max; else "cannot parse integer from
// empty string", "invalid digit found in string" or "number too large to fit in target type".
common::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);
// The same for a signed 32-bit value with an optional "+" or "-" ("number too small to fit in
// target type" below the range).
common::Result<int32_t, std::string> parse_i32(std::string_view text);

}  // namespace tessel
