#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "../../qwen3/tests/logit_checks.h"
#include "../../qwen3/tests/reference_forward.h"
#include "common/half.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/bitnet/ternary.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
const std::vector<uint32_t> kPrompt = {7, 19, 250, 3, 3, 77, 140, 11, 64};

using logit_checks::expect_close;
using logit_checks::host_logits;
using reference::Vec;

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

// The last position's logits of a BitNet decoder computed on the host from the written values:
// RMS sub-norms before o_proj and down_proj, relu(gate)^2 * up, the token table as head.
std::vector<float> reference_logits(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
  const auto& c = f.config;
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t heads = c["num_attention_heads"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d = hidden / heads;
  const double eps = c.value("rms_norm_eps", 1e-5), theta = c.value("rope_theta", 500000.0);
  const auto& embed = reference::values(f, "model.embed_tokens.weight");
  auto w = [&](const std::string& name) -> const std::vector<float>& { return reference::values(f, name); };
  auto norm = [&](const Vec& x, const std::string& name) { return reference::rms_norm(x, w(name), eps, false); };

  const size_t n = ids.size();
  std::vector<Vec> x(n);
  for (size_t t = 0; t < n; ++t) x[t] = Vec(embed.begin() + ids[t] * hidden, embed.begin() + (ids[t] + 1) * hidden);
  auto rotate = [&](double* v, size_t pos) {
    for (size_t i = 0; i < d / 2; ++i) {
      const double a = static_cast<double>(pos) / std::pow(theta, 2.0 * i / d);
      const double x1 = v[i], x2 = v[i + d / 2];
      v[i] = x1 * std::cos(a) - x2 * std::sin(a);
      v[i + d / 2] = x1 * std::sin(a) + x2 * std::cos(a);
    }
  };
  for (size_t l = 0; l < c["num_hidden_layers"].get<size_t>(); ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    std::vector<Vec> q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      const Vec h = norm(x[t], p + ".input_layernorm.weight");
      q[t] = reference::matvec(w(p + ".self_attn.q_proj.weight"), h);
      k[t] = reference::matvec(w(p + ".self_attn.k_proj.weight"), h);
      v[t] = reference::matvec(w(p + ".self_attn.v_proj.weight"), h);
      for (size_t hh = 0; hh < heads; ++hh) rotate(q[t].data() + hh * d, t);
      for (size_t hh = 0; hh < kv_heads; ++hh) rotate(k[t].data() + hh * d, t);
    }
    for (size_t t = 0; t < n; ++t) {
      Vec attn(heads * d, 0.0);
      for (size_t hh = 0; hh < heads; ++hh) {
        const size_t g = hh / (heads / kv_heads);
        std::vector<double> s(t + 1);
        double m = -1e300, z = 0.0;
        for (size_t j = 0; j <= t; ++j) {
          double dot = 0.0;
          for (size_t i = 0; i < d; ++i) dot += q[t][hh * d + i] * k[j][g * d + i];
          m = std::max(m, s[j] = dot / std::sqrt(static_cast<double>(d)));
        }
        for (auto& e : s) z += (e = std::exp(e - m));
        for (size_t j = 0; j <= t; ++j)
          for (size_t i = 0; i < d; ++i) attn[hh * d + i] += s[j] / z * v[j][g * d + i];
      }
      const Vec o = reference::matvec(w(p + ".self_attn.o_proj.weight"), norm(attn, p + ".self_attn.attn_sub_norm.weight"));
      for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
      const Vec m = norm(x[t], p + ".post_attention_layernorm.weight");
      const Vec gate = reference::matvec(w(p + ".mlp.gate_proj.weight"), m);
      Vec up = reference::matvec(w(p + ".mlp.up_proj.weight"), m);
      for (size_t i = 0; i < up.size(); ++i) up[i] *= std::max(gate[i], 0.0) * std::max(gate[i], 0.0);
      const Vec down = reference::matvec(w(p + ".mlp.down_proj.weight"), norm(up, p + ".mlp.ffn_sub_norm.weight"));
      for (size_t i = 0; i < hidden; ++i) x[t][i] += down[i];
    }
  }
  const Vec logits = reference::matvec(embed, norm(x[n - 1], "model.norm.weight"));
  return std::vector<float>(logits.begin(), logits.end());
}

std::vector<uint32_t> generate(const bitnet::BitNetText& model, size_t n, ConstraintEngine* constraint = nullptr) {
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = n;
  args.device = kCpu;
  args.constraint = constraint;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = bitnet::generate_greedy(model, args);
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  return out;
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
  return host_logits(*yt);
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
    bytes[0 * cols + 1] = 0xE4;                             // codes 0, 1, 2, 3 of column 1 in row 0
    bytes[1 * cols + 2] = 0x1B;                             // codes 3, 2, 1, 0 of column 2 in row 1
    auto linear = bitnet::decode_ternary(raw(loader::StDtype::U8, {packed_rows, cols}, bytes), 0.5f, "t.weight");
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
      {loader::StDtype::F32, {0x80, 0x3F}, 0.0f, "loader: bitnet: weight_scale 's' has 2 bytes, expected >=4"},
      {loader::StDtype::I32, {1, 0, 0, 0}, 0.0f,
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
      {raw(loader::StDtype::U8, {1ull << 62, 2}, {}), "loader: bitnet: shape overflow: packed_rows=4611686018427387904"},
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
      {{{"tie_word_embeddings", false}}, "loader: bitnet: tie_word_embeddings=false not supported (LM head untied)"},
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

// Sub-norms, squared-ReLU gating and the transposed token table as head, against the host
// reference: one-shot, and a chunked prefill through per-layer caches. The second shape's widths
// are not multiples of 32, so its projections are bf16 rows rather than 2-bit codes; its scales
// are stored as f32.
TEST(BitNetForward, TwoLayerForwardMatchesReference) {
  struct Case {
    testkit::ModelShape shape;
    testkit::WeightDtype dtype;
    bool quantized;
  };
  testkit::ModelShape odd;
  odd.hidden_size = 48;
  odd.intermediate_size = 72;
  const Case cases[] = {{testkit::ModelShape{}, testkit::WeightDtype::F32, true},
                        {odd, testkit::WeightDtype::F32, false},
                        {testkit::ModelShape{}, testkit::WeightDtype::BF16, true}};
  testkit::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ModelFolderRecipe recipe = bitnet_recipe();
    recipe.shape = c.shape;
    recipe.dtype = c.dtype;
    auto folder = testkit::write_model_folder(tmp.path() / std::to_string(n++), recipe);
    const auto model = load(folder);
    EXPECT_EQ(model.layers[0].mlp.down_proj.proj.is_quantized(), c.quantized);
    EXPECT_FALSE(model.lm_head.has_value());

    const auto want = reference_logits(folder, kPrompt);
    const float tol = c.dtype == testkit::WeightDtype::F32 ? 2e-4f : 3e-2f;
    auto one_shot = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
    ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
    EXPECT_EQ(one_shot->shape(), (std::vector<int32_t>{1, 1, 320}));
    expect_close(host_logits(*one_shot), want, tol);

    auto caches = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
    ASSERT_TRUE(caches.ok());
    std::span<const uint32_t> all(kPrompt);
    ASSERT_TRUE(model.forward_seq_with_cache(all.subspan(0, 5), &*caches, kCpu).ok());
    EXPECT_EQ((*caches)[1].offset(), 5);
    auto last = model.forward_seq_with_cache(all.subspan(5), &*caches, kCpu);
    ASSERT_TRUE(last.ok()) << last.error().display();
    expect_close(host_logits(*last), want, std::max(tol, 1.5e-2f));  // bf16 keys and values in the cache
  }
}

TEST(BitNetForward, EmptySequenceIsRefused) {
  testkit::TempDir tmp;
  const auto model = load(testkit::write_model_folder(tmp.path() / "m", bitnet_recipe()));
  auto out = model.forward_seq_with_cache({}, nullptr, kCpu);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "model: bitnet forward: seq must be >= 1, got 0");
}

// Greedy runs repeat exactly, whether the prompt is prefilled in one chunk or in chunks of 3;
// an empty prompt is refused.
TEST(BitNetGenerate, GreedyRepeatsAcrossPrefillChunks) {
  testkit::TempDir tmp;
  const auto model = load(testkit::write_model_folder(tmp.path() / "m", bitnet_recipe()));
  const auto first = generate(model, 6);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(generate(model, 6), first);
  prefill_chunk_override().store(3);
  EXPECT_EQ(generate(model, 6), first);
  prefill_chunk_override().store(0);
  EXPECT_GT(bitnet::last_kv_cache_bytes(), 0u);

  GenerateArgs args;
  args.max_tokens = 2;
  args.device = kCpu;
  auto steps = bitnet::generate_greedy(model, args);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().display(), "other: bitnet generate_greedy: prefill produced no logits (empty prompt)");
}
