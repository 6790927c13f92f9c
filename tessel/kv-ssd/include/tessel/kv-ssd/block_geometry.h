#pragma once
// The per-layer geometry texts of a block file: compact JSON objects with their keys in a fixed
// order, written by the block writer and read back by a plain string search (not a general
// JSON parser), so only the forms the writer makes are accepted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tessel/kv-ssd/block_io.h"

namespace tessel::kv_ssd {

// The values joined by "," alone.
std::string csv(std::span<const int32_t> values);
// {"tag":"{tag}","max_seq":{max_seq},"shape":[{csv}]}
std::string geom_kv(std::string_view tag, int32_t max_seq, std::span<const int32_t> shape);

// The value of "key": a quoted text up to the next quote, else the text up to the next "," or
// "}" trimmed; nothing when the key (quoted, directly followed by ":") is not there.
std::optional<std::string_view> geom_field(std::string_view geom, std::string_view key);
// The field as a signed 32-bit number; Header "geom missing/bad '{key}'".
common::Result<int32_t, BlockIoError> geom_i32(std::string_view geom, std::string_view key);
// The "shape":[...] list; Header "geom missing shape", "geom unterminated shape" or
// "bad shape elem: {reason}".
common::Result<std::vector<int32_t>, BlockIoError> geom_shape(std::string_view geom);

// A copy of the shape; with exactly four entries, entry 2 becomes `tokens`.
std::vector<int32_t> shape_with_seq(std::span<const int32_t> shape, int32_t tokens);
// Consecutive little-endian floats; a trailing 1 to 3 bytes are ignored.
std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes);

// "_v{bits}_g{group}" with bits in 0..255 and group in 0..65535 (a leading "+" accepted).
std::optional<std::pair<uint8_t, uint16_t>> parse_v_suffix(std::string_view text);

// Decimal integer parsing with the standard texts: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type" and (signed only)
// "number too small to fit in target type". A leading "+" is accepted; "-" only when signed.
common::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);
common::Result<int64_t, std::string> parse_signed(std::string_view text, int64_t min, int64_t max);

}  // namespace tessel::kv_ssd
