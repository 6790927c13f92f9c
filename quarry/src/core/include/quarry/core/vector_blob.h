#pragma once
// The stored form of an embedding vector: each float as four little-endian bytes of IEEE-754
// single precision, in order, with nothing else.

#include <cstdint>
#include <span>
#include <vector>

namespace quarry {

std::vector<uint8_t> vector_to_blob(std::span<const float> vector);

// Reads consecutive 4-byte groups; a trailing group of 1 to 3 bytes is ignored.
std::vector<float> blob_to_vector(std::span<const uint8_t> blob);

}  // namespace quarry
