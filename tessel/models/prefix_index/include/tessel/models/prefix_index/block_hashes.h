#pragma once
// Chained hashes of a prompt's full 256-token blocks: the keys under which the prompt cache
// and the SSD tier find KV snapshots by prefix.

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::models {

inline constexpr size_t kBlockTokens = 256;
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// One hash per full block; the running FNV-1a value (started at seed, each token's four bytes
// least significant first) after each block, so every hash covers all blocks before it.
// Tokens after the last full block are ignored; fewer than 256 tokens give no hashes.
std::vector<uint64_t> chained_block_hashes_seeded(std::span<const uint32_t> tokens, uint64_t seed);

// 64-bit FNV-1a of a byte string.
uint64_t fnv1a64(std::span<const uint8_t> bytes);

}  // namespace tessel::models
