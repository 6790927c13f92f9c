#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "tessel/models/test_support/logit_checks.h"
#include "common/half.h"
#include "common/log.h"
#include "reference_forward.h"
#include "tessel/loader/config.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/text_generation/decoder_stack.h"
#include "testkit/paro_pack.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
using logit_checks::expect_close;
using logit_checks::host_floats;

// Longer than the window of 8, so the sliding layers drop keys.
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250, 11, 64, 199};

// Three layers: sliding, full, and a sliding tail layer reading layer 0's keys and values; per-
// layer inputs of width 32 and layer scalars.
ModelFolderRecipe dense_recipe() {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  return recipe;
}

// Two layers (sliding, full) with four experts, two per token, beside the dense MLP.
ModelFolderRecipe moe_recipe() {
  ModelFolderRecipe recipe = dense_recipe();
  recipe.gemma4.layer_types = {"sliding_attention", "full_attention"};
  recipe.gemma4.num_kv_shared_layers = 0;
  recipe.gemma4.num_experts = 4;
  recipe.gemma4.top_k = 2;
  return recipe;
}

gemma4::Gemma4Text load(const std::filesystem::path& dir) {
  auto model = gemma4::load_from_path(dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}
gemma4::Gemma4Text load(const testkit::ModelFolder& folder) { return load(folder.dir); }

std::vector<float> reference_logits(const testkit::ModelFolder& folder, const std::vector<uint32_t>& ids) {
  return gemma4_reference::last_logits(folder.config, gemma4_reference::folder_source(folder), ids);
}

std::vector<kv_quant::KvCache> ring_caches(const gemma4::Gemma4Text& model) {
  std::vector<int32_t> windows;
  for (const auto& layer : model.layers) {
    const auto& a = layer.self_attn;
    windows.push_back(a.layer_type == layers::LayerType::SlidingAttention ? a.sliding_window : 0);
  }
  auto caches = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0, windows);
  EXPECT_TRUE(caches.ok());
  return std::move(caches).value();
}

loader::ModelConfig parse(const nlohmann::ordered_json& config) {
  auto parsed = loader::parse_config(config.dump(), "config.json");
  EXPECT_TRUE(parsed.ok()) << parsed.error().display();
  return std::move(parsed).value();
}

}  // namespace

// The one-shot forward, the cached forward in chunks over rings, and every decode step past the
// window agree with the reference: sandwich norms, GeGLU, proportional RoPE on the full layer,
// window masks on the sliding ones, the shared tail, per-layer inputs, scalars and softcap.
TEST(Gemma4Forward, DenseLayersWithSharedTailMatchReference) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", dense_recipe());
  const auto model = load(folder);
  ASSERT_EQ(model.layers.size(), 3u);
  EXPECT_EQ(model.previous_kvs, (std::vector<size_t>{0, 1, 0}));
  EXPECT_FALSE(model.layers[2].self_attn.k_proj.has_value());
  EXPECT_TRUE(model.layers[1].self_attn.proportional_rope_freqs.has_value());
  EXPECT_TRUE(model.embed_tokens_per_layer.has_value());

  auto one_shot = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  EXPECT_EQ(one_shot->shape(), (std::vector<int32_t>{1, 1, 320}));
  EXPECT_EQ(one_shot->dtype(), mlx::Dtype::F32);
  expect_close(host_floats(*one_shot), reference_logits(folder, kPrompt), 2e-4f);

  auto caches = ring_caches(model);
  std::span<const uint32_t> all(kPrompt);
  for (size_t pos = 0; pos < kPrompt.size(); pos += 5) {
    auto out = model.forward_seq_with_cache(all.subspan(pos, std::min<size_t>(5, kPrompt.size() - pos)), &caches, kCpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    if (pos + 5 >= kPrompt.size()) expect_close(host_floats(*out), reference_logits(folder, kPrompt), 1.5e-2f);
  }
  for (auto& c : caches) ASSERT_TRUE(c.exit_prefill(kCpu).ok());
  std::vector<uint32_t> ids = kPrompt;
  for (uint32_t next : {31u, 8u, 270u, 5u, 101u, 66u, 12u, 12u, 190u, 4u}) {
    ids.push_back(next);
    auto step = model.forward_seq_with_cache(std::span<const uint32_t>(&ids.back(), 1), &caches, kCpu);
    ASSERT_TRUE(step.ok()) << step.error().display();
    expect_close(host_floats(*step), reference_logits(folder, ids), 1.5e-2f);
  }
  EXPECT_EQ(caches[2].offset(), 0) << "a shared layer appends nothing";
}

// Stacking a layer's own q, k and v (and gate and up) into one product changes no bit: prefill
// and every decode step past the window give exactly the logits of the separate products, on
// the sliding and full layers and the shared tail.
TEST(Gemma4Forward, StackedProductsGiveTheBitsOfTheSeparateOnes) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = dense_recipe();
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = testkit::AffineSettings{4, 64};  // groups the integer decode kernels take
  recipe.gemma4.per_layer_input = 0;              // its width of 32 holds no group of 64
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto stacked = load(folder);
  auto separate = load(folder);
  size_t stacked_layers = 0;
  for (auto& layer : separate.layers) {
    EXPECT_EQ(layer.self_attn.qkv.has_value(), layer.self_attn.k_proj.has_value());
    stacked_layers += layer.self_attn.qkv.has_value();
    ASSERT_TRUE(layer.mlp.gate_up.has_value());
    layer.self_attn.qkv.reset();
    layer.mlp.gate_up.reset();
  }
  EXPECT_EQ(stacked_layers, 2u);
  auto stacked_caches = ring_caches(stacked), separate_caches = ring_caches(separate);
  logit_checks::expect_same_logits_per_step(stacked, stacked_caches, separate, separate_caches, kPrompt,
                                            {0u, 31u, 8u, 270u, 5u, 101u, 66u, 12u, 12u, 190u, 4u});
}

// The expert branch gives the same result whether the token-expert pairs are fewer than 64 (one
// call per token) or more (pairs grouped by expert): a 40-token pass (80 pairs) and its first 20
// tokens alone (40 pairs) against the reference, and the 20-token pass against row 19 of the
// all-position pass over the 40 tokens. Dense and 8-bit affine banks.
TEST(Gemma4Forward, ExpertRoutingBelowAndAboveSixtyFourPairsAgree) {
  testkit::TempDir tmp;
  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 40; ++i) prompt.push_back((i * 53 + 7) % 320);
  const std::vector<uint32_t> head(prompt.begin(), prompt.begin() + 20);
  for (bool quantized : {false, true}) {
    ModelFolderRecipe recipe = moe_recipe();
    recipe.shape.sliding_window = 64;
    if (quantized) recipe.quant = testkit::AffineSettings{8, 32};
    const auto folder = testkit::write_model_folder(tmp.path() / (quantized ? "q" : "d"), recipe);
    const auto model = load(folder);
    ASSERT_TRUE(model.layers[0].moe_block.has_value());
    EXPECT_EQ(model.layers[0].moe_block->experts.gate.is_quantized(), quantized);
    // The quantized products may round activations for their integer kernels.
    const float tol = quantized ? 2e-2f : 2e-4f;
    auto sorted = model.forward_seq_with_cache(prompt, nullptr, kCpu);
    ASSERT_TRUE(sorted.ok()) << sorted.error().display();
    expect_close(host_floats(*sorted), reference_logits(folder, prompt), tol);
    auto unsorted = model.forward_seq_with_cache(head, nullptr, kCpu);
    ASSERT_TRUE(unsorted.ok()) << unsorted.error().display();
    const auto short_logits = host_floats(*unsorted);
    expect_close(short_logits, reference_logits(folder, head), tol);
    auto all = model.forward_seq_logits_all(*ids_array(prompt), kCpu);
    ASSERT_TRUE(all.ok()) << all.error().display();
    ASSERT_EQ(all->shape(), (std::vector<int32_t>{1, 40, 320}));
    const auto rows = host_floats(*all);
    expect_close(std::vector<float>(rows.begin() + 19 * 320, rows.begin() + 20 * 320), short_logits, tol);
  }
}

// MXFP8 weights (also without a quantization block: MXFP8 is the default mode), affine weights
// with a per-tensor member of the block, and the contradictions and keys = values rules.
TEST(Gemma4Loader, QuantizationModesAndOverrides) {
  testkit::TempDir tmp;
  ModelFolderRecipe mx = dense_recipe();
  mx.quant = testkit::AffineSettings{8, 32, "mxfp8"};
  auto folder = testkit::write_model_folder(tmp.path() / "mx", mx);
  auto model = load(folder);
  const auto& q = std::get<layers::QuantizedMatrix>(model.layers[0].self_attn.q_proj.kind);
  EXPECT_EQ(q.mode, layers::QuantMode::Mxfp8);
  auto got = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), reference_logits(folder, kPrompt), 2e-3f);
  mx.extra_config["quantization"] = nullptr;
  const auto no_block = testkit::write_model_folder(tmp.path() / "mx_default", mx);
  auto defaulted = gemma4::load_from_path(no_block.dir);
  ASSERT_TRUE(defaulted.ok()) << defaulted.error().display();
  EXPECT_EQ(defaulted->config.quant_mode, "mxfp8");
  ASSERT_TRUE(defaulted->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());

  ModelFolderRecipe affine = dense_recipe();
  affine.quant = testkit::AffineSettings{4, 32};
  affine.quant_overrides["language_model.model.layers.1.mlp.down_proj"] = testkit::AffineSettings{8, 32};
  folder = testkit::write_model_folder(tmp.path() / "affine", affine);
  model = load(folder);
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model.layers[1].mlp.down.kind).bits, 8);
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model.layers[0].mlp.down.kind).bits, 4);
  got = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), reference_logits(folder, kPrompt), 2e-2f);

  // A member naming a microscaling mode for a tensor that has affine biases contradicts it.
  affine.extra_config["quantization"] = {{"language_model.model.layers.0.mlp.up_proj", {{"mode", "nvfp4"}}}};
  const auto contradicted = testkit::write_model_folder(tmp.path() / "contradicted", affine);
  auto refused = gemma4::load_from_path(contradicted.dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "loader: config quant mode 'nvfp4' for 'language_model.model.layers.0.mlp.up_proj' contradicts the "
            ".biases sibling: affine biases cannot decode under nvfp4");

  // Keys = values: a full layer without v_proj reuses k_proj's arrays, with the global head
  // count; a sliding layer still needs its own v_proj.
  ModelFolderRecipe keq = dense_recipe();
  keq.gemma4.attention_k_eq_v = true;
  keq.gemma4.num_global_kv_heads = 2;
  folder = testkit::write_model_folder(tmp.path() / "keq", keq);
  common::LogCapture logs;
  model = load(folder);
  EXPECT_EQ(logs.find("attention_k_eq_v: v_proj absent, reusing k_proj as v_proj").size(), 1u);
  EXPECT_EQ(model.layers[1].self_attn.num_kv_heads, 2);
  got = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), reference_logits(folder, kPrompt), 2e-4f);
  keq.omit = {"language_model.model.layers.0.self_attn.v_proj.weight"};
  const auto sliding_without_v = testkit::write_model_folder(tmp.path() / "keq_sliding", keq);
  auto missing = gemma4::load_from_path(sliding_without_v.dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "loader: tensor 'language_model.model.layers.0.self_attn.v_proj.weight' not found in any open shard header");
}

TEST(Gemma4Config, DefaultsAndReadingRules) {
  const auto base = nlohmann::ordered_json{{"architectures", {"Gemma4ForConditionalGeneration"}},
                                           {"text_config", nlohmann::ordered_json::object()}};
  auto defaults = gemma4::Gemma4TextConfig::from_model_config(parse(base), nullptr);
  ASSERT_TRUE(defaults.ok()) << defaults.error().display();
  const auto& d = *defaults;
  EXPECT_EQ(d.num_hidden_layers, 42u);
  EXPECT_EQ(d.hidden_size, 2560u);
  EXPECT_EQ(d.num_attention_heads, 8u);
  EXPECT_EQ(d.num_key_value_heads, 2u);
  EXPECT_EQ(d.num_global_key_value_heads, 2u);
  EXPECT_EQ(d.head_dim, 256u);
  EXPECT_EQ(d.global_head_dim, 512u);
  EXPECT_EQ(d.vocab_size, 262144u);
  EXPECT_EQ(d.sliding_window, 512u);
  EXPECT_EQ(d.num_kv_shared_layers, 18u);
  EXPECT_EQ(d.hidden_size_per_layer_input, 0u);
  EXPECT_FALSE(d.enable_moe_block);
  EXPECT_EQ(d.final_logit_softcapping, 30.0f);
  EXPECT_EQ(d.rope_theta_sliding, 10000.0f);
  EXPECT_EQ(d.rope_theta_full, 1000000.0f);
  EXPECT_EQ(d.partial_rotary_dims, 128);
  EXPECT_TRUE(d.tie_word_embeddings);
  EXPECT_EQ(d.quant_mode, "mxfp8");
  EXPECT_EQ(d.group_size, 32u);
  EXPECT_EQ(d.bits, 8u);
  EXPECT_TRUE(d.check_buildable().ok());
  // The tail of 18 layers reads layer 22 (last sliding) or 23 (last full) of the first 24.
  const auto previous = gemma4::build_previous_kvs(d);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(previous[i], i);
  for (size_t i = 24; i < 42; ++i) EXPECT_EQ(previous[i], i % 6 == 5 ? 23u : 22u) << i;

  struct Case {
    const char* name;
    nlohmann::ordered_json text;
    std::function<void(const gemma4::Gemma4TextConfig&)> check;
  };
  const Case cases[] = {
      {"kv_heads", {{"num_key_value_heads", 4}},
       [](const auto& c) { EXPECT_EQ(c.num_global_key_value_heads, 4u); }},
      {"partial_rotary",
       {{"global_head_dim", 256}, {"rope_parameters", {{"full_attention", {{"partial_rotary_factor", 0.5}}}}}},
       [](const auto& c) { EXPECT_EQ(c.partial_rotary_dims, 128); }},
      {"sliding_member_only", {{"rope_parameters", {{"sliding_attention", {{"rope_theta", 5000.0}}}}}},
       [](const auto& c) {
         EXPECT_EQ(c.rope_theta_sliding, 5000.0f);
         EXPECT_EQ(c.rope_theta_full, 1000000.0f);
         EXPECT_EQ(c.partial_rotary_dims, 128);
       }},
      {"layer_types", {{"layer_types", {"sliding_attention", "full_attention", "Full_attention"}}},
       [](const auto& c) {
         using layers::LayerType;
         EXPECT_EQ(c.layer_types,
                   (std::vector{LayerType::SlidingAttention, LayerType::FullAttention, LayerType::SlidingAttention}));
       }},
      {"twelve_layers", {{"num_hidden_layers", 12}},
       [](const auto& c) {
         for (size_t i = 0; i < 12; ++i)
           EXPECT_EQ(c.layer_types[i] == layers::LayerType::FullAttention, i == 5 || i == 11) << i;
       }},
      {"fractional_count", {{"hidden_size_per_layer_input", 256.0}},
       [](const auto& c) { EXPECT_EQ(c.hidden_size_per_layer_input, 0u); }},
  };
  for (const auto& c : cases) {
    auto config = base;
    config["text_config"] = c.text;
    auto got = gemma4::Gemma4TextConfig::from_model_config(parse(config), nullptr);
    ASSERT_TRUE(got.ok()) << c.name;
    c.check(*got);
  }

  // Overrides: members of the quantization block named by tensor prefix.
  const nlohmann::ordered_json quant = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"},
                                        {"language_model.model.layers.3.mlp.down_proj", {{"bits", 8}}},
                                        {"language_model.model.layers.4.mlp.down_proj", false}};
  auto with_quant = base;
  with_quant["quantization"] = quant;
  auto overridden = gemma4::Gemma4TextConfig::from_model_config(parse(with_quant), &quant);
  ASSERT_TRUE(overridden.ok()) << overridden.error().display();
  ASSERT_EQ(overridden->quant_overrides.size(), 1u);
  const auto& entry = overridden->quant_overrides.at("language_model.model.layers.3.mlp.down_proj");
  EXPECT_EQ(entry.mode, "");
  EXPECT_EQ(entry.group_size, 64);
  EXPECT_EQ(entry.bits, 8);
  auto no_mode = base;
  no_mode["quantization"] = {{"group_size", 64}, {"bits", 4}};
  EXPECT_EQ(gemma4::Gemma4TextConfig::from_model_config(parse(no_mode), nullptr)->quant_mode, "affine");

  EXPECT_EQ(gemma4::Gemma4TextConfig::from_model_config(parse({{"architectures", {"x"}}}), nullptr).error().display(),
            "config: gemma4: missing text_config in config.json");
  const std::pair<nlohmann::ordered_json, const char*> refusals[] = {
      {{{"num_hidden_layers", 3}, {"layer_types", {"sliding_attention"}}, {"num_kv_shared_layers", 0}},
       "config: gemma4: layer_types lists 1 layers but num_hidden_layers is 3"},
      {{{"num_hidden_layers", 2}, {"num_kv_shared_layers", 3}}, "config: gemma4: num_kv_shared_layers 3 exceeds num_hidden_layers 2"},
      {{{"num_hidden_layers", 2}, {"layer_types", {"sliding_attention", "full_attention"}}, {"num_kv_shared_layers", 1}},
       "config: gemma4: num_kv_shared_layers 1 leaves layer 1 (FullAttention) without an earlier layer of its type to "
       "share"},
      {{{"num_kv_shared_layers", 0}, {"rope_parameters", {{"full_attention", {{"partial_rotary_factor", 1.5}}}}}},
       "config: gemma4: partial_rotary_factor gives 768 rotated dimensions for a head of 512"},
  };
  for (const auto& [text, error] : refusals) {
    auto config = base;
    config["text_config"] = text;
    auto got = gemma4::Gemma4TextConfig::from_model_config(parse(config), nullptr);
    ASSERT_TRUE(got.ok());
    auto checked = got->check_buildable();
    ASSERT_FALSE(checked.ok()) << error;
    EXPECT_EQ(checked.error().display(), error);
  }
}

TEST(Gemma4Layers, ProportionalRopeTableAndImageOverlay) {
  const auto floats = [](const mlx::Array& a) { return host_floats(a); };
  auto table = gemma4::build_proportional_rope_freqs(512, 128, 1000000.0f);
  ASSERT_TRUE(table.ok());
  const auto t = floats(*table);
  ASSERT_EQ(t.size(), 256u);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_NEAR(t[10], std::pow(1000000.0f, 20.0f / 512.0f), 1e-2f);
  EXPECT_TRUE(std::isfinite(t[63]));
  EXPECT_TRUE(std::isinf(t[64]) && std::isinf(t[255]));
  const auto all = floats(*gemma4::build_proportional_rope_freqs(64, 64, 10000.0f));
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](float v) { return std::isfinite(v); }));
  const auto none = floats(*gemma4::build_proportional_rope_freqs(64, 0, 10000.0f));
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return std::isinf(v); }));

  // Positions 2 to 4 form a block: they see each other; the others are left to the causal mask.
  const std::vector<uint32_t> ids = {2, 255999, 7, 7, 7, 258882, 9};
  auto overlay = gemma4::image_block_overlay(*ids_array(ids), 7, kCpu);
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->shape(), (std::vector<int32_t>{1, 1, 7, 7}));
  const auto m = floats(*overlay);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) EXPECT_EQ(m[r * 7 + c] == 0.0f, r >= 2 && r <= 4 && c >= 2 && c <= 4) << r << "," << c;
  EXPECT_FALSE(gemma4::image_block_overlay(*ids_array(std::vector<uint32_t>{1, 258882, 5}), 3, kCpu).has_value());
}

namespace {

struct GenRun {
  std::vector<uint32_t> ids;
  std::string path;  // cache_path of the run
  std::string reuse;  // "prefix_exact", "cut_back" or empty
};

GenRun generate(const gemma4::Gemma4Text& model, const std::vector<uint32_t>& prompt, size_t n = 5,
             const PromptEmbeddings* embeddings = nullptr) {
  common::LogCapture logs;
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = n;
  args.device = kCpu;
  args.prompt_cache_slots = 4;
  args.embeddings = embeddings;
  GenRun run;
  args.out_ids = &run.ids;
  auto steps = gemma4::generate_greedy(model, args);
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  const auto profile = logs.find("decode_profile");
  if (!profile.empty()) run.path = *profile.back().field("cache_path");
  if (!logs.find("PREFIX-EXACT HIT").empty()) run.reuse = "prefix_exact";
  if (!logs.find("PREFIX HIT (cut back").empty()) run.reuse = "cut_back";
  return run;
}

std::vector<uint32_t> prompt_of(size_t length, uint32_t seed) {
  std::vector<uint32_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint32_t>((seed + i * 7) % 300);
  return out;
}

}  // namespace

// Each way the prompt cache can serve a prompt gives the tokens of a cold run: an exact replay,
// a stored prompt that is a prefix of the new one, a stored prompt cut back to where the new one
// leaves it, and a miss.
// A cold run is the same weights in another folder, so no snapshot is shared.
TEST(Gemma4Generate, PartialPromptReuseEqualsColdRun) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = dense_recipe();
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shape.sliding_window = 512;  // rings that still hold the block a reuse cuts back to
  const auto folder = testkit::write_model_folder(tmp.path() / "warm", recipe);
  const auto model = load(folder);
  int cold_folders = 0;
  const auto cold = [&](const std::vector<uint32_t>& prompt) {
    const auto dir = testkit::write_model_folder(tmp.path() / ("cold" + std::to_string(cold_folders++)), recipe).dir;
    return generate(load(dir), prompt).ids;
  };
  const auto p1 = prompt_of(300, 3);
  auto p2 = p1;  // p1 and 40 more tokens
  for (uint32_t i = 0; i < 40; ++i) p2.push_back(i * 3 % 300);
  auto p3 = std::vector<uint32_t>(p1.begin(), p1.begin() + 280);  // shares p1's first block only
  for (uint32_t i = 0; i < 30; ++i) p3.push_back(299 - i);
  const auto p4 = prompt_of(290, 11);

  const GenRun first = generate(model, p1);
  EXPECT_EQ(first.path, "miss");
  EXPECT_EQ(first.ids, cold(p1));
  const GenRun exact = generate(model, p1);
  EXPECT_EQ(exact.path, "exact_hit");
  EXPECT_EQ(exact.ids, first.ids);
  const GenRun prefix_exact = generate(model, p2);
  EXPECT_EQ(prefix_exact.path, "prefix");
  EXPECT_EQ(prefix_exact.reuse, "prefix_exact");
  EXPECT_EQ(prefix_exact.ids, cold(p2));
  const GenRun cut = generate(model, p3);
  EXPECT_EQ(cut.path, "prefix");
  EXPECT_EQ(cut.reuse, "cut_back");
  EXPECT_EQ(cut.ids, cold(p3));
  const GenRun miss = generate(model, p4);
  EXPECT_EQ(miss.path, "miss");
  EXPECT_EQ(miss.ids, cold(p4));
  EXPECT_GT(last_kv_cache_bytes(family::Family::Gemma4), 0u);
}

// Chunked prefill gives the tokens of a one-shot prefill; a prompt given as embeddings with its
// ids takes one pass, reaches no snapshot and gives the same tokens; zero tokens is empty.
TEST(Gemma4Generate, ChunkedAndEmbeddedPromptsEqualOneShot) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = dense_recipe();
  recipe.dtype = testkit::WeightDtype::BF16;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  const auto prompt = prompt_of(21, 5);
  const auto first = generate(model, prompt, 6).ids;
  prefill_chunk_override().store(4);
  const auto chunked = generate(model, prompt, 6).ids;
  prefill_chunk_override().store(0);
  // The first run's snapshot would make the second an exact hit; another prompt shows the
  // chunked path itself.
  EXPECT_EQ(chunked, first);
  const auto other = prompt_of(23, 9);
  prefill_chunk_override().store(5);
  const auto other_chunked = generate(model, other, 6).ids;
  prefill_chunk_override().store(0);
  const auto dir = testkit::write_model_folder(tmp.path() / "fresh", recipe).dir;
  EXPECT_EQ(generate(load(dir), other, 6).ids, other_chunked);

  auto ids = ids_array(prompt);
  ASSERT_TRUE(ids.ok());
  PromptEmbeddings input{*model.embed(*ids, static_cast<int32_t>(prompt.size()), kCpu), std::move(ids).value()};
  const auto before = prompt_cache(family::Family::Gemma4).stats();
  EXPECT_EQ(generate(model, prompt, 6, &input).ids, first);
  const auto after = prompt_cache(family::Family::Gemma4).stats();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->hits + after->misses, before->hits + before->misses);
  EXPECT_TRUE(generate(model, prompt, 0).ids.empty());
}

namespace {

// A small rotation-quantized (ParoQuant) checkpoint written here: 4-bit AWQ-packed projections
// with their rotations, an F16 embedding, norms in F16, BF16 or F32, and the host values every
// layer stands for.
class ParoCheckpoint {
 public:
  static constexpr uint32_t kGroup = 32, kKrot = 2;

  // full_layer_without_v: the full-attention layer stores no value projection.
  explicit ParoCheckpoint(const std::filesystem::path& dir, bool full_layer_without_v = false) : dir_(dir) {
    config_ = {{"architectures", {"Gemma4ForConditionalGeneration"}},
               {"quantization_config", {{"quant_method", "paroquant"}, {"bits", 4}, {"group_size", kGroup}, {"krot", kKrot}}},
               {"text_config",
                {{"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 128},
                 {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16}, {"global_head_dim", 32},
                 {"vocab_size", 320}, {"sliding_window", 8}, {"num_kv_shared_layers", 0},
                 {"layer_types", {"sliding_attention", "full_attention"}},
                 {"rope_parameters", {{"full_attention", {{"partial_rotary_factor", 0.5}}}}}}}};
    const std::string text = "model.language_model";
    add_floats(text + ".embed_tokens.weight", "F16", {320, 64}, 0.0f, 0.5f);
    add_floats(text + ".norm.weight", "F16", {64}, 1.0f, 0.1f);
    for (int l = 0; l < 2; ++l) {
      const std::string p = text + ".layers." + std::to_string(l);
      const uint64_t d = l == 1 ? 32 : 16;
      add_paro(p + ".self_attn.q_proj", 64, 4 * d);
      add_paro(p + ".self_attn.k_proj", 64, 2 * d);
      if (!(full_layer_without_v && l == 1)) add_paro(p + ".self_attn.v_proj", 64, 2 * d);
      add_paro(p + ".self_attn.o_proj", 4 * d, 64);
      add_paro(p + ".mlp.gate_proj", 64, 128);
      add_paro(p + ".mlp.up_proj", 64, 128);
      add_paro(p + ".mlp.down_proj", 128, 64);
      add_floats(p + ".self_attn.q_norm.weight", "F16", {d}, 1.0f, 0.1f);
      add_floats(p + ".self_attn.k_norm.weight", "F16", {d}, 1.0f, 0.1f);
      // The norms and the scalar keep whatever type they are stored in.
      add_floats(p + ".input_layernorm.weight", l == 0 ? "BF16" : "F32", {64}, 1.0f, 0.1f);
      for (const char* n : {".post_attention_layernorm", ".pre_feedforward_layernorm", ".post_feedforward_layernorm"}) {
        add_floats(p + n + ".weight", "F16", {64}, 1.0f, 0.1f);
      }
      add_floats(p + ".layer_scalar", l == 0 ? "F32" : "BF16", {1}, 1.0f, 0.25f);
    }
  }

  void write() const {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << config_.dump();
    writer_.write(dir_ / "model.safetensors");
  }
  const std::filesystem::path& dir() const { return dir_; }
  nlohmann::ordered_json& config() { return config_; }
  const std::vector<float>& values(const std::string& name) const { return values_.at(name); }
  bool has(const std::string& name) const {
    const std::string qweight = ".qweight";
    if (name.size() > qweight.size() && name.ends_with(qweight)) {
      return paro_.contains(name.substr(0, name.size() - qweight.size()));
    }
    return values_.contains(name);
  }

  // y = W · rotate(x) of the rotation-quantized layer at `prefix`, on the host.
  gemma4_reference::Vec linear(const std::string& prefix, const gemma4_reference::Vec& x) const {
    const auto y = paro_.at(prefix).apply(std::vector<double>(x.begin(), x.end()));
    return gemma4_reference::Vec(y.begin(), y.end());
  }

 private:
  float next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((state_ >> 40) & 0xFFFFFF) / float(0x1000000) * 2.0f - 1.0f;
  }

  static std::string half_bytes(const std::vector<uint16_t>& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), h.size() * 2);
  }

  // Random values centre ± spread stored as `dtype`; values_ keeps what the bytes hold.
  void add_floats(const std::string& name, const std::string& dtype, std::vector<uint64_t> shape, float centre,
                  float spread) {
    size_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<float> v(n);
    std::string bytes;
    for (auto& x : v) x = centre + spread * next();
    if (dtype == "F32") {
      bytes.assign(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    } else {
      std::vector<uint16_t> h(n);
      for (size_t i = 0; i < n; ++i) {
        h[i] = dtype == "F16" ? common::f32_to_f16(v[i]) : common::f32_to_bf16(v[i]);
        v[i] = dtype == "F16" ? common::f16_to_f32(h[i]) : common::bf16_to_f32(h[i]);
      }
      bytes = half_bytes(h);
    }
    writer_.add(name, dtype, shape, bytes);
    values_[name] = std::move(v);
  }

  void add_paro(const std::string& prefix, size_t in, size_t out) {
    testkit::ParoLinear p = testkit::make_paro_linear(prefix, in, out, kGroup, kKrot, [this] { return next(); });
    for (auto& t : p.tensors) writer_.add(std::move(t));
    paro_[prefix] = std::move(p);
  }

  std::filesystem::path dir_;
  nlohmann::ordered_json config_;
  testkit::SafetensorsWriter writer_;
  std::map<std::string, std::vector<float>> values_;
  std::map<std::string, testkit::ParoLinear> paro_;
  uint64_t state_ = 12345;
};

}  // namespace

// A rotated checkpoint loads with rotated 4-bit layers, norms and scalars in their stored types
// and a 4-bit embedding; each projection equals its rotation followed by the dequantized
// weights, and the whole model agrees with the reference over the same layers.
TEST(Gemma4ParoLoader, RotatedCheckpointMatchesHostLayers) {
  testkit::TempDir tmp;
  ParoCheckpoint ckpt(tmp.path() / "paro");
  ckpt.write();
  common::LogCapture logs;
  auto model = gemma4::load_from_path_paro(ckpt.dir());
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(*logs.find("Gemma4 PARO: loading model")[0].field("paro_group_size"), "32");
  const auto& layer0 = model->layers[0];
  ASSERT_TRUE(std::holds_alternative<layers::Linear::Paro>(layer0.self_attn.q_proj.kind));
  EXPECT_EQ(layer0.input_layernorm.weight->dtype(), mlx::Dtype::Bf16);
  EXPECT_EQ(model->layers[1].input_layernorm.weight->dtype(), mlx::Dtype::F32);
  EXPECT_EQ(layer0.layer_scalar->dtype(), mlx::Dtype::F32);
  EXPECT_EQ(host_floats(*layer0.layer_scalar)[0], ckpt.values("model.language_model.layers.0.layer_scalar")[0]);
  EXPECT_EQ(host_floats(*model->layers[1].input_layernorm.weight),
            ckpt.values("model.language_model.layers.1.input_layernorm.weight"));
  EXPECT_TRUE(model->embed_tokens.is_quantized());
  EXPECT_FALSE(model->embed_tokens_per_layer.has_value());

  // One projection, rows of several tokens and of one.
  for (int32_t rows : {1, 3}) {
    std::vector<float> x(rows * 64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * float(i));
    auto in = mlx::Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data()), x.size() * 4),
                                     {rows, 64}, mlx::Dtype::F32);
    auto y = model->layers[1].mlp.gate.forward(*in, kCpu);
    ASSERT_TRUE(y.ok()) << y.error().display();
    const auto got = host_floats(*y);
    for (int32_t r = 0; r < rows; ++r) {
      const auto want = ckpt.linear("model.language_model.layers.1.mlp.gate_proj",
                                    gemma4_reference::Vec(x.begin() + r * 64, x.begin() + (r + 1) * 64));
      for (size_t o = 0; o < 128; ++o) EXPECT_NEAR(got[r * 128 + o], want[o], 2e-3) << r << "," << o;
    }
  }

  // The whole model, with the embedding the loader re-quantized.
  const auto table = host_floats(*mlx::ops::matmul::dequantize(
      std::get<layers::QuantizedMatrix>(model->embed_tokens.kind).weight,
      std::get<layers::QuantizedMatrix>(model->embed_tokens.kind).scales,
      &*std::get<layers::QuantizedMatrix>(model->embed_tokens.kind).biases, 32, 4, "affine", kCpu));
  gemma4_reference::Source src;
  src.values = [&](const std::string& name) { return ckpt.values(name); };
  src.has = [&](const std::string& name) { return ckpt.has(name); };
  src.linear = [&](const std::string& prefix, const gemma4_reference::Vec& x, std::optional<size_t>) {
    return ckpt.linear(prefix, x);
  };
  src.embedding_row = [&](const std::string&, uint32_t id) {
    return gemma4_reference::Vec(table.begin() + id * 64, table.begin() + (id + 1) * 64);
  };
  gemma4_reference::Options opt;
  opt.text = "model.language_model";
  auto got = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), gemma4_reference::last_logits(ckpt.config(), src, kPrompt, opt), 3e-2f);
}

TEST(Gemma4ParoLoader, RefusalsAndKeysAsValues) {
  testkit::TempDir tmp;
  ParoCheckpoint no_text(tmp.path() / "no_text");
  no_text.config().erase("text_config");
  no_text.config().erase("quantization_config");
  no_text.write();
  EXPECT_EQ(gemma4::load_from_path_paro(no_text.dir()).error().display(),
            "config: gemma4: missing text_config in config.json");
  ParoCheckpoint no_quant(tmp.path() / "no_quant");
  no_quant.config().erase("quantization_config");
  no_quant.write();
  EXPECT_EQ(gemma4::load_from_path_paro(no_quant.dir()).error().display(),
            "config: Gemma4 PARO loader: missing quantization_config in config.json");

  // With keys = values a full layer whose value projection is absent shares the key projection.
  ParoCheckpoint keq(tmp.path() / "keq", true);
  keq.config()["text_config"]["attention_k_eq_v"] = true;
  keq.config()["text_config"]["num_global_key_value_heads"] = 2;
  keq.write();
  common::LogCapture logs;
  auto model = gemma4::load_from_path_paro(keq.dir());
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(logs.find("Gemma4 PARO attention_k_eq_v: v_proj absent, reusing k_proj").size(), 1u);
  ASSERT_TRUE(model->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  // Without keys = values the missing projection fails the load.
  ParoCheckpoint missing_v(tmp.path() / "missing_v", true);
  missing_v.write();
  EXPECT_EQ(gemma4::load_from_path_paro(missing_v.dir()).error().display(),
            "loader: tensor 'model.language_model.layers.1.self_attn.v_proj.qweight' not found in any open shard header");
}
