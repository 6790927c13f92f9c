#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/bitnet/ternary.h"
#include "tessel/models/test_support/bitnet_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
const std::vector<uint32_t> kPrompt = {7, 19, 250, 3, 3, 77, 140, 11, 64};

using logit_checks::expect_close;
using logit_checks::host_floats;

ModelFolderRecipe bitnet_recipe() {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::BitNet;
  return recipe;
}

bitnet::BitNetText load(const testkit::ModelFolder& folder) {
  auto model = bitnet::load_from_path(folder.dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

RawTensor raw(loader::StDtype dtype, std::vector<uint64_t> shape, std::vector<uint8_t> data) {
  return RawTensor{dtype, std::move(shape), std::move(data)};
}

// The matrix a decoded projection multiplies by, [out, in]: identity rows through its forward.
std::vector<float> decoded_matrix(const layers::Linear& linear, int32_t in) {
  std::vector<float> eye(static_cast<size_t>(in) * in, 0.0f);
  for (int32_t i = 0; i < in; ++i) eye[static_cast<size_t>(i) * in + i] = 1.0f;
  auto x = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(eye.data()), eye.size() * 4}, {in, in},
                                  mlx::Dtype::F32);
  EXPECT_TRUE(x.ok());
  auto y = linear.forward(*x, kCpu);  // [in, out] = W^T
  EXPECT_TRUE(y.ok()) << y.error().display();
  auto yt = y->transpose({1, 0}, kCpu);
  EXPECT_TRUE(yt.ok());
  return host_floats(*yt);
}

}  // namespace

// Each byte packs the same column of the four row blocks, bits 0-1 first; code v is (v - 1) * s.
// Widths that are a multiple of 32 decode to the 2-bit affine form, others to bf16 rows: both
// multiply by the same matrix.
TEST(BitNetTernary, CodesDecodeByRowBlockInBothForms) {
  for (const uint64_t cols : {32u, 3u}) {
    SCOPED_TRACE(cols);
    const uint64_t packed_rows = 2;
    std::vector<uint8_t> bytes(packed_rows * cols, 0x55);  // every code 1: zero
    bytes[0 * cols + 1] = 0xE4;                            // codes 0, 1, 2, 3 of column 1 in row 0
    bytes[1 * cols + 2] = 0x1B;                            // codes 3, 2, 1, 0 of column 2 in row 1
    auto linear =
        bitnet::decode_ternary(raw(loader::StDtype::U8, {packed_rows, cols}, bytes), 0.5f, "t.weight");
    ASSERT_TRUE(linear.ok()) << linear.error().display();
    EXPECT_EQ(linear->is_quantized(), cols % 32 == 0);
    const auto m = decoded_matrix(*linear, static_cast<int32_t>(cols));
    ASSERT_EQ(m.size(), 4 * packed_rows * cols);
    std::vector<float> want(m.size(), 0.0f);
    const float s = 0.5f;
    // Row r of block k is matrix row k * packed_rows + r.
    const float col1[4] = {-s, 0.0f, s, 2 * s}, col2[4] = {2 * s, s, 0.0f, -s};
    for (size_t k = 0; k < 4; ++k) {
      want[(k * packed_rows + 0) * cols + 1] = col1[k];
      want[(k * packed_rows + 1) * cols + 2] = col2[k];
    }
    for (size_t i = 0; i < m.size(); ++i) EXPECT_FLOAT_EQ(m[i], want[i]) << "element " << i;
  }
}

// The scale is read in its stored element type; too few bytes or another type are refused.
TEST(BitNetTernary, WeightScaleByStoredType) {
  auto f32_bytes = [](float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
  };
  struct Case {
    loader::StDtype dtype;
    std::vector<uint8_t> bytes;
    float want;
    const char* error;
  };
  const Case cases[] = {
      {loader::StDtype::BF16, {0x80, 0x3F, 0xFF}, 1.0f, nullptr},
      {loader::StDtype::F16, {0x00, 0x3C}, 1.0f, nullptr},
      // Read as its first two bytes taken for bf16, this would be a tiny denormal-like value.
      {loader::StDtype::F32, f32_bytes(0.3f), 0.3f, nullptr},
      {loader::StDtype::BF16, {0x80}, 0.0f, "loader: bitnet: weight_scale 's' has 1 bytes, expected >=2"},
      {loader::StDtype::F32,
       {0x80, 0x3F},
       0.0f,
       "loader: bitnet: weight_scale 's' has 2 bytes, expected >=4"},
      {loader::StDtype::I32,
       {1, 0, 0, 0},
       0.0f,
       "loader: bitnet: weight_scale 's' has element type 'I32', expected BF16, F16 or F32"},
  };
  for (const auto& c : cases) {
    auto got = bitnet::read_weight_scale(raw(c.dtype, {1}, c.bytes), "s");
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BitNetTernary, PackedWeightRefusals) {
  struct Case {
    RawTensor packed;
    const char* error;
  };
  const Case cases[] = {
      {raw(loader::StDtype::I8, {1, 2}, {0, 0}), "loader: bitnet: expected U8 for 'w', got 'I8'"},
      {raw(loader::StDtype::U8, {1, 2, 3}, std::vector<uint8_t>(6)),
       "loader: bitnet: expected 2D shape for 'w', got [1, 2, 3]"},
      {raw(loader::StDtype::U8, {2, 3}, std::vector<uint8_t>(5)),
       "loader: bitnet dequant_trit_u8: expected 6 bytes, got 5"},
      {raw(loader::StDtype::U8, {1ull << 62, 2}, {}),
       "loader: bitnet: shape overflow: packed_rows=4611686018427387904"},
  };
  for (const auto& c : cases) {
    auto got = bitnet::decode_ternary(c.packed, 1.0f, "w");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST(BitNetConfig, RequiredKeysDefaultsAndTiedHead) {
  testkit::TempDir tmp;
  {
    common::LogCapture logs;
    ModelFolderRecipe recipe = bitnet_recipe();
    recipe.minimal_config = true;
    auto model = load(testkit::write_model_folder(tmp.path() / "minimal", recipe));
    EXPECT_EQ(model.config.rms_norm_eps, 1e-5f);
    EXPECT_EQ(model.config.rope_theta, 500000.0f);
    EXPECT_EQ(model.config.head_dim, 16u);
    EXPECT_EQ(logs.find("bitnet: using default").size(), 3u);
  }
  struct Case {
    nlohmann::ordered_json extra;
    const char* error;
  };
  const Case cases[] = {
      {{{"hidden_size", 64.0}}, "config: bitnet: missing hidden_size"},
      {{{"num_key_value_heads", 8.0}}, "config: bitnet: missing num_key_value_heads"},
      {{{"max_position_embeddings", -1}}, "config: bitnet: missing max_position_embeddings"},
      {{{"tie_word_embeddings", false}},
       "loader: bitnet: tie_word_embeddings=false not supported (LM head untied)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ModelFolderRecipe recipe = bitnet_recipe();
    recipe.extra_config = c.extra;
    auto folder = testkit::write_model_folder(tmp.path() / std::to_string(n++), recipe);
    // The configuration is refused before any shard is looked at.
    for (const auto& shard : folder.shard_files) std::filesystem::remove(folder.dir / shard);
    auto model = bitnet::load_from_path(folder.dir);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().display(), c.error);
  }
}

// Every tensor is looked for in the shards in their order: the first shard holding a name gives
// it, and a name no shard holds is refused naming the tensor.
TEST(BitNetLoader, ShardLookupOrderAndMissingTensors) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", bitnet_recipe());
  auto rewrite = [&](const std::string& dropped, const std::string& extra_shard_copy) {
    testkit::SafetensorsWriter main_shard, extra;
    for (const auto& t : folder.tensors) {
      if (t.name != dropped) main_shard.add(t.name, t.dtype, t.shape, t.bytes);
      // A second, later shard holding a zeroed copy of the tensor must never be read.
      if (t.name == extra_shard_copy) extra.add(t.name, t.dtype, t.shape, std::string(t.bytes.size(), '\0'));
    }
    std::filesystem::remove(folder.dir / "model.safetensors");
    main_shard.write(folder.dir / "model-00001-of-00002.safetensors");
    extra.write(folder.dir / "model-00002-of-00002.safetensors");
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& t : folder.tensors) map[t.name] = "model-00001-of-00002.safetensors";
    map[extra_shard_copy] = "model-00002-of-00002.safetensors";  // the index does not decide
    testkit::write_bytes(
        folder.dir / "model.safetensors.index.json",
        nlohmann::ordered_json{{"metadata", nlohmann::ordered_json::object()}, {"weight_map", map}}.dump());
  };
  rewrite("", "model.embed_tokens.weight");
  const auto model = load(folder);
  auto logits = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  expect_close(host_floats(*logits), reference::bitnet_last_logits(folder, kPrompt), 3e-2f);

  struct Case {
    const char* dropped;
    const char* error;
  };
  const Case cases[] = {
      {"model.layers.1.mlp.ffn_sub_norm.weight",
       "loader: bitnet: norm tensor 'model.layers.1.mlp.ffn_sub_norm.weight' not found"},
      {"model.layers.0.self_attn.q_proj.weight_scale",
       "loader: bitnet: tensor 'model.layers.0.self_attn.q_proj.weight_scale' not found in any shard"},
      {"model.embed_tokens.weight", "loader: bitnet: embed_tokens.weight not found"},
  };
  for (const auto& c : cases) {
    rewrite(c.dropped, "model.norm.weight");
    auto refused = bitnet::load_from_path(folder.dir);
    ASSERT_FALSE(refused.ok()) << c.dropped;
    EXPECT_EQ(refused.error().display(), c.error);
  }
}

// Widths that are not multiples of 32 keep their projections as bf16 rows rather than 2-bit
// codes: the forward still matches the host reference (sub-norms, squared-ReLU gating, the
// transposed token table as head), one-shot and chunked through per-layer caches.
TEST(BitNetForward, RowFormForwardMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = bitnet_recipe();
  recipe.shape.hidden_size = 48;
  recipe.shape.intermediate_size = 72;
  recipe.dtype = testkit::WeightDtype::F32;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  EXPECT_FALSE(model.layers[0].mlp.down_proj.proj.is_quantized());
  EXPECT_FALSE(model.layers[0].self_attn.q_proj.is_quantized());

  const auto want = reference::bitnet_last_logits(folder, kPrompt);
  auto one_shot = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  expect_close(host_floats(*one_shot), want, 2e-4f);

  auto caches = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(caches.ok());
  std::span<const uint32_t> all(kPrompt);
  ASSERT_TRUE(model.forward_seq_with_cache(all.subspan(0, 5), &*caches, kCpu).ok());
  auto last = model.forward_seq_with_cache(all.subspan(5), &*caches, kCpu);
  ASSERT_TRUE(last.ok()) << last.error().display();
  expect_close(host_floats(*last), want, 1.5e-2f);  // bf16 keys and values in the cache
}

TEST(BitNetForward, EmptySequenceIsRefused) {
  testkit::TempDir tmp;
  const auto model = load(testkit::write_model_folder(tmp.path() / "m", bitnet_recipe()));
  auto out = model.forward_seq_with_cache({}, nullptr, kCpu);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "model: bitnet forward: seq must be >= 1, got 0");
}
