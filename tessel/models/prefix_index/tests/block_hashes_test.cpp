#include <gtest/gtest.h>

#include <vector>

#include "tessel/models/prefix_index/block_hashes.h"

namespace tessel::models {
namespace {

TEST(ChainedBlockHashes, FullBlocksOnlyAndChained) {
  std::vector<uint32_t> tokens(600);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<uint32_t>(i * 7919);
  const auto hashes = chained_block_hashes_seeded(tokens, 42);
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_TRUE(chained_block_hashes_seeded(std::span(tokens).first(255), 42).empty());
  // The first block's hash is FNV-1a over its tokens' little-endian bytes, from the seed.
  uint64_t h = 42;
  for (size_t i = 0; i < 256; ++i) {
    for (int b = 0; b < 4; ++b) {
      h ^= (tokens[i] >> (8 * b)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  EXPECT_EQ(hashes[0], h);
  // A change in the first block changes every later hash; one in the tail changes none.
  auto changed = tokens;
  changed[3] += 1;
  const auto other = chained_block_hashes_seeded(changed, 42);
  EXPECT_NE(other[0], hashes[0]);
  EXPECT_NE(other[1], hashes[1]);
  changed = tokens;
  changed[599] += 1;
  EXPECT_EQ(chained_block_hashes_seeded(changed, 42), hashes);
  EXPECT_NE(chained_block_hashes_seeded(tokens, 43), hashes);
}

TEST(Fnv1a64, KnownValues) {
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ULL);
  const std::string a = "a";
  EXPECT_EQ(fnv1a64(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace tessel::models
