/*
 * Tests the helpers that build model folders on disk, from the bottom up: packing of quantized
 * codes, the affine quantizers, the safetensors container, and finally whole folders written from
 * a recipe. The folder tests read the written JSON back and compare it, along with the returned
 * tensor list, against the recipe. Shapes and offsets are spelled out as numbers, so a change to a
 * recipe default can break expectations here without any layout rule having changed.
 */
#include "testkit/model_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testkit/affine_quant.h"
#include "common/affine_least_squares.h"
#include "common/half.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace testkit;

TEST(AffineQuant, PacksEachRowAsABitStream) {
  // 3-bit codes: code 10 of a row occupies bits 30..32 and straddles words 0 and 1.
  std::vector<uint8_t> codes(2 * 32);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>((i * 5 + 3) % 8);
  auto packed = pack_codes(codes, 2, 32, 3);
  // 32 codes of 3 bits are 96 bits, so each row fills exactly three 32-bit words.
  ASSERT_EQ(packed.size(), 2u * 3u);
  EXPECT_EQ(unpack_codes(packed, 2, 32, 3), codes);
  // Code 10 is (10 * 5 + 3) % 8 = 5, binary 101. Its low two bits, 01, sit at the top of word 0
  // and its high bit at the bottom of word 1, giving 1 | 4 = 5.
  uint32_t code10 = ((packed[0] >> 30) | (packed[1] << 2)) & 7;
  EXPECT_EQ(code10, codes[10]);
  // 4-bit codes: eight to a word, lowest nibble first.
  std::vector<uint8_t> nibbles(32);
  for (size_t i = 0; i < 32; ++i) nibbles[i] = static_cast<uint8_t>(i % 16);
  EXPECT_EQ(pack_codes(nibbles, 1, 32, 4)[0], 0x76543210u);
}

TEST(AffineQuant, GroupEdgesFollowTheLargerMagnitude) {
  std::vector<float> values(3 * 32);
  for (size_t i = 0; i < 32; ++i) {
    values[i] = 0.0f;                                          // all zero
    values[32 + i] = 1.0f;                                     // all one
    values[64 + i] = -1.0f + 1.5f * static_cast<float>(i) / 31;  // -1 .. 0.5
  }
  auto q = quantize_affine(values, 3, 32, 4, 32);
  // An all-zero group has no range to divide, so its scale is a tiny non-zero value, with a
  // negative sign.
  EXPECT_FLOAT_EQ(q.scales[0], -1e-7f);
  EXPECT_EQ(q.biases[0], 0.0f);
  EXPECT_EQ(q.biases[1], 1.0f);
  EXPECT_EQ(q.biases[2], -1.0f);
  // The larger magnitude in the third group is -1 at the low end, so the bias sits there and the
  // scale counts upward.
  EXPECT_GT(q.scales[2], 0.0f);
  // In both constant groups code 0 decodes to the bias itself, so the values come back exactly.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(q.codes[i], 0);
  for (size_t i = 0; i < 32; ++i) {
    // Rounding to the nearest code is off by at most half a step; the small extra term absorbs
    // float error.
    float back = q.scales[2] * q.codes[64 + i] + q.biases[2];
    EXPECT_NEAR(back, values[64 + i], q.scales[2] / 2 + 1e-6f);
  }
}

// Rows split over threads (seven rows over four) give each group the grid the searched fit
// gives it alone, its scale and bias as bf16 keeps them, and codes packed as the min/max form's.
TEST(AffineQuant, SearchedGroupsAreTheFitOfEachGroup) {
  // 128 columns in groups of 32 give four groups per row and 28 in total, and seven rows do not
  // divide evenly over four threads.
  const size_t rows = 7, cols = 128;
  const uint32_t group = 32;
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i) * 0.37f) * (1.0f + float(i % 5));
  for (const uint32_t bits : {4u, 8u}) {
    SCOPED_TRACE(bits);
    const float levels = float((1u << bits) - 1);
    const AffineQuantized q = quantize_affine_least_squares(values, rows, cols, bits, group, common::affine::bf16_stored);
    ASSERT_EQ(q.scales.size(), rows * cols / group);
    for (size_t g = 0; g < q.scales.size(); ++g) {
      const common::affine::GroupGrid want =
          common::affine::fit_group_least_squares(values.data() + g * group, group, levels, common::affine::bf16_stored);
      EXPECT_EQ(q.scales[g], want.scale) << g;
      EXPECT_EQ(q.biases[g], want.bias) << g;
      // Rounding to bf16 a second time changes nothing, which shows that the scale was already
      // stored rounded.
      EXPECT_EQ(q.scales[g], common::affine::bf16_stored(q.scales[g])) << g;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t g = i / group;
      // Codes must be computed on the stored grid. Taken from an unrounded scale and bias, they
      // could decode to a neighbouring step.
      EXPECT_EQ(q.codes[i], common::affine::code_on({q.scales[g], q.biases[g]}, values[i], levels)) << i;
    }
    EXPECT_EQ(unpack_codes(q.packed, rows, cols, bits), q.codes);
  }
}

TEST(SafetensorsWriter, LaysOutHeaderAndData) {
  SafetensorsWriter w;
  // Added before "a" to show that data follows insertion order, not name order: b takes bytes 0 to
  // 8 and a takes 8 to 11.
  w.add("b", "F32", {2}, bytes_of(std::vector<float>{1.0f, 2.0f}));
  w.add("a", "U8", {3}, "xyz");
  w.set_metadata({{"format", "mlx"}});
  std::string file = w.serialize();
  uint64_t n = 0;
  std::memcpy(&n, file.data(), 8);
  // The header length is a multiple of 8, so after the 8-byte length field the data also starts on
  // an 8-byte boundary.
  EXPECT_EQ(n % 8, 0u);
  auto header = nlohmann::json::parse(file.substr(8, n));
  EXPECT_EQ(header["__metadata__"]["format"], "mlx");
  EXPECT_EQ(header["b"]["data_offsets"], nlohmann::json::array({0, 8}));
  EXPECT_EQ(header["a"]["data_offsets"], nlohmann::json::array({8, 11}));
  EXPECT_EQ(file.size(), 8 + n + 11);
  EXPECT_EQ(file.substr(8 + n + 8), "xyz");
}

TEST(ModelFolder, WritesShardsIndexConfigAndTokenizer) {
  TempDir dir;
  ModelFolderRecipe recipe;
  recipe.family = ModelFamily::Qwen2;
  recipe.shards = 3;
  recipe.tokenizer = true;
  recipe.quant = AffineSettings{4, 32};
  // Differs from the folder-wide setting in both bits and group size, so the shapes below reveal
  // which one was applied.
  recipe.quant_overrides["model.layers.0.mlp.down_proj"] = AffineSettings{8, 64};
  auto folder = write_model_folder(dir / "m", recipe);

  EXPECT_EQ(folder.shard_files.size(), 3u);
  EXPECT_EQ(folder.shard_files[0], "model-00001-of-00003.safetensors");
  auto index = nlohmann::json::parse(read_file(dir / "m" / "model.safetensors.index.json"));
  EXPECT_EQ(index["weight_map"].size(), folder.tensors.size());
  auto config = nlohmann::json::parse(read_file(dir / "m" / "config.json"));
  EXPECT_EQ(config["architectures"][0], "Qwen2ForCausalLM");
  EXPECT_EQ(config["quantization"]["tensor_overrides"]["model.layers.0.mlp.down_proj"]["bits"], 8);

  const auto* down = folder.find("model.layers.0.mlp.down_proj.weight");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->dtype, "U32");
  // 128 columns at 8 bits pack into 32 words. The default 4 bits would give 16.
  EXPECT_EQ(down->shape, (std::vector<uint64_t>{64, 128 * 8 / 32}));
  // 128 columns in groups of 64 leave two scales per row, where the default group of 32 would
  // leave four.
  EXPECT_EQ(folder.find("model.layers.0.mlp.down_proj.scales")->shape, (std::vector<uint64_t>{64, 2}));
  // This family carries a bias on its attention projections and has no q_norm tensors, unlike the
  // default family in the next test.
  ASSERT_NE(folder.find("model.layers.1.self_attn.k_proj.bias"), nullptr);
  EXPECT_EQ(folder.find("model.layers.0.self_attn.q_norm.weight"), nullptr);
  EXPECT_EQ(folder.find("model.embed_tokens.weight")->dtype, "U32");

  auto tokenizer = nlohmann::json::parse(read_file(dir / "m" / "tokenizer.json"));
  EXPECT_EQ(tokenizer["model"]["type"], "BPE");
  EXPECT_EQ(tokenizer["added_tokens"][2]["id"], 319);
  EXPECT_TRUE(std::filesystem::exists(dir / "m" / "tokenizer_config.json"));

  // The same recipe writes the same bytes.
  auto again = write_model_folder(dir / "n", recipe);
  // Tensor contents must therefore depend on the recipe alone, not on the folder's path or on
  // state left by an earlier call.
  EXPECT_EQ(read_file(dir / "m" / folder.shard_files[1]), read_file(dir / "n" / again.shard_files[1]));
}

TEST(ModelFolder, MinimalQwen3ConfigAndSingleFile) {
  TempDir dir;
  ModelFolderRecipe recipe;
  recipe.minimal_config = true;
  recipe.dtype = WeightDtype::F16;
  recipe.shape.head_dim = 32;
  auto folder = write_model_folder(dir.path(), recipe);
  EXPECT_EQ(folder.shard_files, std::vector<std::string>{"model.safetensors"});
  EXPECT_FALSE(std::filesystem::exists(dir / "model.safetensors.index.json"));
  auto config = nlohmann::json::parse(read_file(dir / "config.json"));
  EXPECT_EQ(config["head_dim"], 32);  // differs from hidden / heads, so it must be written
  EXPECT_FALSE(config.contains("rope_theta"));
  const auto* q_norm = folder.find("model.layers.1.self_attn.q_norm.weight");
  ASSERT_NE(q_norm, nullptr);
  EXPECT_EQ(q_norm->shape, std::vector<uint64_t>{32});
  // The 128 output rows are four heads of 32, while the hidden size stays 64; hidden / heads would
  // have given 16.
  EXPECT_EQ(folder.find("model.layers.0.self_attn.q_proj.weight")->shape, (std::vector<uint64_t>{128, 64}));
}

}  // namespace
