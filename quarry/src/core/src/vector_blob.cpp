/*
 * Converts floats to and from bytes by shifting their bit patterns, which gives the same
 * little-endian layout whatever the host's byte order.
 */
#include "quarry/core/vector_blob.h"

#include <cstring>

namespace quarry {

std::vector<uint8_t> vector_to_blob(std::span<const float> vector) {
  std::vector<uint8_t> out(vector.size() * 4);
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits;
    // Copying the bits avoids an aliasing violation and keeps NaN payloads and signed zeros.
    std::memcpy(&bits, &vector[i], 4);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> blob_to_vector(std::span<const uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t{blob[4 * i + b]} << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace quarry
