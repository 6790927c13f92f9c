/*
 * Checks the Qwen3 loader, rotary scaling, attention heads and prefill on the CPU against results
 * worked out another way. The model tests write a small generated folder into a temporary
 * directory, load it, and compare the logits with a host reference decoder or look at what the
 * loader chose. The two attention tests need no folder: they fill an attention struct by hand and
 * compare raw bytes, first with separate steps, then with the method checked by those steps. The
 * kernel cache and the prefill switches are shared state outside the models, so those tests count
 * relative to a starting size or put the old settings back.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tessel/models/layers/fused.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/cpu-runtime/tcr.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;

using logit_checks::expect_close;
using logit_checks::host_floats;

const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128};

}  // namespace

TEST(Qwen3Forward, YarnScalingMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.extra_config["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  // Both must be set before the pointers are compared, as two null pointers would also be equal.
  // The comparison then shows that the layers share one frequency table instead of building one
  // each.
  ASSERT_TRUE(attn.yarn_freqs && attn.yarn_mscale);
  EXPECT_EQ(attn.yarn_freqs.get(), model->layers[1].self_attn.yarn_freqs.get());

  // The reference gets its own table from the values written in the JSON above, so the factor and
  // the original length must be changed in both places. 16 and 1000000 are the head dimension and
  // rotary base, which the recipe leaves at their defaults.
  rope::YarnConfig yarn;
  yarn.factor = 4.0f;
  yarn.original_max_position_embeddings = 1024.0f;
  const auto table = rope::compute_yarn_periods(16, yarn, 1000000.0f);
  reference::Options opt;
  opt.periods.assign(table.periods.begin(), table.periods.end());
  // The reference multiplies by the factor as bf16 can hold it. Between 1 and 2 bf16 moves in
  // steps of 1/128, so an unrounded factor would add an error of its own to the comparison.
  opt.mscale = reference::bf16_round(table.mscale);
  auto got = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), reference::last_logits(folder, kPrompt, opt), 2e-3f);

  // A caller's extension request is ignored when config.json describes YaRN, and a factor of
  // 1 leaves rotary scaling off.
  recipe.extra_config = nlohmann::ordered_json::object();
  // With the extra configuration cleared this folder has no rope_scaling entry, so the override
  // passed to the loader decides alone: 1.0 leaves the frequencies unset and 2.0 creates them.
  auto plain = testkit::write_model_folder(tmp.path() / "p", recipe);
  auto off = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{1.0f, 0.0f});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->layers[0].self_attn.yarn_freqs);
  auto on = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{2.0f, 0.0f});
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->layers[0].self_attn.yarn_freqs);
}

TEST(Qwen3Loader, OverridesAreHonouredAndBlockFusion) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.quant = testkit::AffineSettings{4, 32};
  // Only layer 0's value projection differs: 8 bits where the rest of the model has 4. Its q, k
  // and v can then not be held as one matrix of a single width, so layer 0 stays unfused while
  // layer 1 fuses.
  recipe.quant_overrides["model.layers.0.self_attn.v_proj"] = testkit::AffineSettings{8, 32};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // std::get throws if the projection was not loaded as a quantized matrix, so this line checks
  // the storage kind as well as giving access to the bits.
  const auto& v = std::get<layers::QuantizedMatrix>(model->layers[0].self_attn.v_proj.kind);
  EXPECT_EQ(v.bits, 8);
  EXPECT_FALSE(model->layers[0].self_attn.fused.has_value());
  EXPECT_TRUE(model->layers[1].self_attn.fused.has_value());
  // One pass runs through an unfused and a fused layer, so both routes must fit together in the
  // same model.
  EXPECT_TRUE(model->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());

  // Without quantization the projections stay separate too, even though no override sets them
  // apart.
  auto dense = qwen3::load_from_path(testkit::write_model_folder(tmp.path() / "dense", ModelFolderRecipe{}).dir);
  ASSERT_TRUE(dense.ok());
  EXPECT_FALSE(dense->layers[0].self_attn.fused.has_value());
}

TEST(Qwen3Loader, MinimalConfigurationTakesTheDefaults) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.minimal_config = true;
  auto folder = testkit::write_model_folder(tmp.path() / "min", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // The floats are compared exactly, which works because a default and its expected value round
  // from the same decimal to the same float.
  EXPECT_EQ(model->config.rms_norm_eps, 1e-6f);
  EXPECT_EQ(model->config.rope_theta, 1000000.0f);
  EXPECT_TRUE(model->config.tie_word_embeddings);
  EXPECT_EQ(model->config.head_dim, 16u);
}

// Models of the same element type, device and epsilon share one compiled q/k norm closure (the
// YaRN-scaled layers' path).
TEST(Qwen3Kernels, ClosuresAreSharedPerKey) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.extra_config["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto a = qwen3::load_from_path(folder.dir);
  auto b = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->layers[0].self_attn.yarn_mscale);
  ASSERT_TRUE(a->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  // The size is read after the first model has run, so its closures are already counted. Only
  // differences from this number are checked, because earlier tests in the same process may have
  // filled the cache.
  const size_t qk = layers::qk_norm_cache_size();
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(layers::qk_norm_cache_size(), qk);
  // Every layer gets the same new epsilon for both norms, so the whole model adds one key, not one
  // per layer. The expected growth of one needs an epsilon that no earlier test has sent down this
  // path with the same type and device.
  for (auto& layer : b->layers) layer.self_attn.q_norm.eps = layer.self_attn.k_norm.eps = 1e-5f;
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(layers::qk_norm_cache_size(), qk + 1);
}

// A layer's queries and keys come out normed, heads first and rotated with the bits of the
// separate steps: norm with each one's weight, transpose, YaRN factor when there is one, rotation
// by base or by the YaRN frequencies.
TEST(Qwen3Attention, NormedRotatedHeadsMatchTheSeparateSteps) {
  struct Case {
    const char* name;
    bool freqs, mscale;
    int32_t length, offset;
  };
  const Case cases[] = {{"base", false, false, 1, 37}, {"yarn", true, false, 3, 0}, {"yarn factor", true, true, 2, 5}};
  const int32_t heads = 4, kv_heads = 2, d = 16;
  // Repeatable values from -2 to just under 2 in steps of 1/250, with the seed shifting the
  // sequence. For seed 1, element 0 is 503 / 250 - 2 = 0.012 and element 1 is 264 / 250 - 2 =
  // -0.944.
  auto values = [](size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float((i * 2654435761u + seed * 40503u) % 1000) / 250.0f - 2.0f;
    return v;
  };
  // Takes the floats in as F32 and rounds them to bf16. An empty shape makes a scalar from a
  // single value, as the YaRN factor below needs.
  auto array = [](const std::vector<float>& v, std::vector<int32_t> shape) {
    auto f = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::F32);
    return f.value().astype(mlx::Dtype::Bf16, kCpu).value();
  };
  for (const auto& c : cases) {
    qwen3::Attention a;
    a.num_attention_heads = heads;
    a.num_key_value_heads = kv_heads;
    a.head_dim = d;
    a.rope_theta = 10000.0f;
    a.q_norm.weight = array(values(d, 1), {d});
    a.k_norm.weight = array(values(d, 2), {d});
    a.q_norm.eps = a.k_norm.eps = 1e-6f;
    // One period for each pair of rotated dimensions, so 8 for a head of 16: 2, 3, 6, 11, 18, 27,
    // 38, 51. They are not a geometric series, so no rotary base could give the same rotation by
    // accident.
    std::vector<float> periods(d / 2);
    for (size_t i = 0; i < periods.size(); ++i) periods[i] = 2.0f + float(i * i);
    auto freqs = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(periods.data()), periods.size() * 4},
                                        {d / 2}, mlx::Dtype::F32);
    if (c.freqs) a.yarn_freqs = std::make_shared<const mlx::Array>(std::move(freqs).value());
    if (c.mscale) a.yarn_mscale = array({1.25f}, {});
    mlx::Array q = array(values(size_t(c.length) * heads * d, 3), {1, c.length, heads, d});
    mlx::Array k = array(values(size_t(c.length) * kv_heads * d, 4), {1, c.length, kv_heads, d});

    auto got = a.normed_rotated_heads(q, k, c.offset, kCpu);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    // The order matters. A factor applied before the RMS norm would be divided out again, and one
    // applied after the rotation could round to other bits. The epsilon written here must equal
    // the one set on both norms above.
    auto want = [&](const mlx::Array& x, const mlx::Array& w) -> mlx::Array {
      mlx::Array y = mlx::fast_ops::rms_norm(x, &w, 1e-6f, kCpu).value().transpose({0, 2, 1, 3}, kCpu).value();
      if (c.mscale) y = mlx::ops::arith::multiply(y, *a.yarn_mscale, kCpu).value();
      auto r = c.freqs ? mlx::fast_ops::rope_with_freqs(y, d, c.offset, *a.yarn_freqs, kCpu)
                       : mlx::fast_ops::rope(y, d, c.offset, a.rope_theta, kCpu);
      return std::move(r).value();
    };
    const mlx::Array want_q = want(q, *a.q_norm.weight), want_k = want(k, *a.k_norm.weight);
    // Shapes are checked as well as bytes, since equal bytes can belong to arrays of different
    // shapes.
    EXPECT_EQ(got->first.shape(), want_q.shape()) << c.name;
    EXPECT_EQ(got->second.shape(), want_k.shape()) << c.name;
    EXPECT_EQ(got->first.to_bytes().value(), want_q.to_bytes().value()) << c.name << " queries";
    EXPECT_EQ(got->second.to_bytes().value(), want_k.to_bytes().value()) << c.name << " keys";
  }
}

// The stacked q, k and v product cut into heads in one pass gives the bits of the cuts, the
// separate norm-rotations (each head group with its own weight, or none) and v's transpose, for
// one position and several, in bf16 and f32, rotated by base or by frequencies.
TEST(Qwen3Attention, StackedHeadsMatchTheSeparateSteps) {
  struct Case {
    const char* name;
    mlx::Dtype dtype;
    bool freqs, weights;
    int32_t length, offset;
  };
  const Case cases[] = {{"decode step", mlx::Dtype::Bf16, false, true, 1, 37},
                        {"prompt with frequencies", mlx::Dtype::Bf16, true, true, 3, 0},
                        {"no norm weights", mlx::Dtype::Bf16, false, false, 2, 5},
                        {"f32", mlx::Dtype::F32, false, true, 4, 11}};
  // The stacked row is (4 + 2 * 2) * 16 = 128 wide: 64 numbers of queries, then 32 of keys and 32
  // of values.
  const int32_t heads = 4, kv_heads = 2, d = 16, width = (heads + 2 * kv_heads) * d;
  auto values = [](size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float((i * 2654435761u + seed * 40503u) % 1000) / 250.0f - 2.0f;
    return v;
  };
  for (const auto& c : cases) {
    // Unlike the helper in the test before, this one converts to the case's own type, so weights
    // and input always agree.
    auto array = [&](const std::vector<float>& v, std::vector<int32_t> shape) {
      auto f = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::F32);
      return f.value().astype(c.dtype, kCpu).value();
    };
    qwen3::Attention a;
    a.num_attention_heads = heads;
    a.num_key_value_heads = kv_heads;
    a.head_dim = d;
    a.rope_theta = 10000.0f;
    if (c.weights) {
      a.q_norm.weight = array(values(d, 1), {d});
      a.k_norm.weight = array(values(d, 2), {d});
    }
    // The stacked call takes a single epsilon for queries and keys, so both norms must hold the
    // same one for the two routes to be comparable.
    a.q_norm.eps = a.k_norm.eps = 1e-6f;
    std::vector<float> periods(d / 2);
    for (size_t i = 0; i < periods.size(); ++i) periods[i] = 2.0f + float(i * i);
    if (c.freqs) {
      auto freqs = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(periods.data()), periods.size() * 4},
                                          {d / 2}, mlx::Dtype::F32);
      a.yarn_freqs = std::make_shared<const mlx::Array>(std::move(freqs).value());
    }
    const mlx::Array qkv = array(values(size_t(c.length) * width, 3), {1, c.length, width});

    auto got = mlx::fast_ops::qkv_heads(qkv, heads, kv_heads, d, a.q_norm.weight ? &*a.q_norm.weight : nullptr,
                                        a.k_norm.weight ? &*a.k_norm.weight : nullptr, a.q_norm.eps, d, c.offset,
                                        a.rope_theta, a.yarn_freqs.get(), kCpu);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    mlx::Array all = qkv.reshape({1, c.length, heads + 2 * kv_heads, d}, kCpu).value();
    // Cuts along the head axis of the row seen as 8 heads of 16: heads 0 to 4 are queries, 4 to 6
    // keys and 6 to 8 values, the end being exclusive.
    auto cut = [&](int32_t from, int32_t to) {
      return all.slice({0, 0, from, 0}, {1, c.length, to, d}, {1, 1, 1, 1}, kCpu).value();
    };
    auto want = a.normed_rotated_heads(cut(0, heads), cut(heads, heads + kv_heads), c.offset, kCpu);
    ASSERT_TRUE(want.ok()) << c.name;
    // Values are neither normed nor rotated; they only move to heads-first order.
    const mlx::Array want_v = cut(heads + kv_heads, heads + 2 * kv_heads).transpose({0, 2, 1, 3}, kCpu).value();
    EXPECT_EQ(got->q.shape(), want->first.shape()) << c.name;
    EXPECT_EQ(got->k.shape(), want->second.shape()) << c.name;
    EXPECT_EQ(got->v.shape(), want_v.shape()) << c.name;
    EXPECT_EQ(got->q.dtype(), want->first.dtype()) << c.name;
    EXPECT_EQ(got->q.to_bytes().value(), want->first.to_bytes().value()) << c.name << " queries";
    EXPECT_EQ(got->k.to_bytes().value(), want->second.to_bytes().value()) << c.name << " keys";
    EXPECT_EQ(got->v.to_bytes().value(), want_v.to_bytes().value()) << c.name << " values";
  }
  // A width that is not the heads' is refused.
  auto odd = mlx::fast_ops::qkv_heads(mlx::ops::arith::zeros({1, 1, 100}, mlx::Dtype::Bf16, kCpu).value(), heads,
                                      kv_heads, d, nullptr, nullptr, 1e-6f, d, 0, 10000.0f, nullptr, kCpu);
  // The input is 100 wide where these heads need 128, and the call must report an error instead of
  // cutting it.
  EXPECT_FALSE(odd.ok());
}

// Prefill's products in integers (4-bit weights, 8-bit activations) or in bf16 dot products
// (bf16 weights) move the logits no further from the reference than the tests of those storages
// allow, and greedy decoding picks the same tokens as with the float products. The prompt is long
// enough that prefill takes the many-row products.
TEST(Qwen3Forward, FastPrefillProductsKeepTheGreedyTokens) {
  std::vector<uint32_t> prompt;
  // 53 shares no factor with 320, so the 48 ids are all different; they start 11, 64, 117 and stay
  // below 320.
  for (uint32_t i = 0; i < 48; ++i) prompt.push_back((i * 53 + 11) % 320);
  const std::optional<testkit::AffineSettings> storages[] = {testkit::AffineSettings{4, 64}, std::nullopt};
  for (const auto& quant : storages) {
    SCOPED_TRACE(quant ? "4-bit" : "bf16");
    testkit::TempDir tmp;
    ModelFolderRecipe recipe;
    recipe.dtype = testkit::WeightDtype::BF16;
    recipe.quant = quant;
    const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
    auto model = qwen3::load_from_path(folder.dir);
    ASSERT_TRUE(model.ok()) << model.error().display();

    struct Run {
      std::vector<float> logits;
      std::vector<uint32_t> tokens;
    };
    // Runs one forward pass and one greedy generation under the given setting. The checks inside
    // are EXPECT because ASSERT cannot be used in a lambda that returns a value, and leaving early
    // would skip the restoring calls at the end.
    const auto run = [&](bool fast) {
      // Each setter returns the previous setting, which is kept to be put back after the run, so
      // neither the second run nor later tests inherit this one's choice.
      const bool int8 = tcr::set_int8_prefill(fast), bf16 = tcr::set_bf16_prefill(fast);
      Run r;
      auto logits = model->forward_seq_with_cache(prompt, nullptr, kCpu);
      EXPECT_TRUE(logits.ok()) << logits.error().display();
      if (logits.ok()) r.logits = host_floats(*logits);
      GenerateArgs args;
      args.prompt = prompt;
      args.max_tokens = 8;
      args.device = kCpu;
      args.out_ids = &r.tokens;
      EXPECT_TRUE(qwen3::generate_greedy(*model, args).ok());
      tcr::set_int8_prefill(int8);
      tcr::set_bf16_prefill(bf16);
      return r;
    };
    const Run fast = run(true), floating = run(false);
    // The bf16 model's products are short sums whose bf16 results mostly round alike either way;
    // the runtime's own tests show which product prefill takes.
    if (quant) {
      // The logits must differ somewhere; otherwise a switch without effect would pass the other
      // checks by comparing the float products with themselves.
      EXPECT_NE(fast.logits, floating.logits) << "prefill kept the float products";
    }
    expect_close(fast.logits, reference::last_logits(folder, prompt, {}), 2e-2f);
    // The count is checked first because two empty token lists would also be equal.
    EXPECT_EQ(fast.tokens.size(), 8u);
    EXPECT_EQ(fast.tokens, floating.tokens);
  }
}
