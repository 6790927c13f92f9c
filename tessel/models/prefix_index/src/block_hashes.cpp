/*
 * Runs FNV-1a over token ids or raw bytes, one byte at a time; the token form records the running
 * value at each block boundary without resetting it.
 */
#include "tessel/models/prefix_index/block_hashes.h"

namespace tessel::models {

std::vector<uint64_t> chained_block_hashes_seeded(std::span<const uint32_t> tokens, uint64_t seed) {
  std::vector<uint64_t> out;
  out.reserve(tokens.size() / kBlockTokens);
  uint64_t h = seed;
  // Rounds down to whole blocks: 600 tokens give 512, so hashes are recorded at i = 255 and i =
  // 511.
  const size_t full = tokens.size() / kBlockTokens * kBlockTokens;
  for (size_t i = 0; i < full; ++i) {
    for (int b = 0; b < 4; ++b) {
      h ^= (tokens[i] >> (8 * b)) & 0xFFu;
      h *= kFnvPrime;
    }
    if ((i + 1) % kBlockTokens == 0) out.push_back(h);
  }
  return out;
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = kFnvOffsetBasis;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace tessel::models
