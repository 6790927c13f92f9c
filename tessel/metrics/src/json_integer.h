#pragma once
// Integers of JSON documents the store reads loosely (prompt files): a member is taken only
// when it holds an integer that fits the column.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace tessel::metrics {

// A JSON integer within the signed 64-bit range; anything else is absent.
inline std::optional<int64_t> json_as_i64(const nlohmann::ordered_json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
  }
  return std::nullopt;
}

}  // namespace tessel::metrics
