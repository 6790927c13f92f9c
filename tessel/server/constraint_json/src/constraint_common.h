#pragma once
// What both constraints share: the mask reset and the text forms of their descriptions and log fields.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::server::constraint_json {

// Makes `mask` n entries long, every entry `value`, reusing its storage.
inline void reset_mask(std::vector<uint8_t>& mask, size_t n, uint8_t value) {
  if (mask.size() != n) {
    mask.assign(n, value);
  } else {
    std::fill(mask.begin(), mask.end(), value);
  }
}

// "[1, 2, 3]"
inline std::string format_ids(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// A token's bytes as a list of numbers: "[123, 34]"
inline std::string format_bytes(std::string_view bytes) {
  std::vector<uint32_t> values(bytes.begin(), bytes.end());
  for (auto& v : values) v &= 0xFF;
  return format_ids(values);
}

}  // namespace tessel::server::constraint_json
