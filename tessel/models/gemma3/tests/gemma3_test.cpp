/*
 * Checks the Gemma 3 text model, its loader, its config readers and greedy generation against
 * small model folders written to a temporary directory. The forward tests load such a folder and
 * compare logits with a reference computed from the same folder, or with a second way of running
 * the same model. The config tests feed JSON to the readers and check defaults, fallbacks and
 * exact error texts. Caches are stateful, so within a test the prompt has to be fed in order
 * before the decode steps.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/log.h"
#include "reference_forward.h"
#include "tessel/loader/config.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma3/generate.h"
#include "tessel/models/gemma3/layers.h"
#include "tessel/models/gemma3/loader.h"
#include "tessel/models/layers/scale.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/text_generation/decoder_stack.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
using logit_checks::expect_close;
using logit_checks::host_floats;

// Longer than the window of 8, so the sliding layer drops keys.
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250, 11, 64, 199};

ModelFolderRecipe gemma_recipe() {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma3;
  return recipe;
}

// Uses EXPECT rather than ASSERT, because the fatal gtest macros return without a value and cannot
// stand in a function that returns one. The same holds for the other helpers here that return a
// result.
gemma3::Gemma3Text load(const testkit::ModelFolder& folder) {
  auto model = gemma3::load_from_path(folder.dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// One cache per layer, rings on the sliding layers, as the generate loop builds them.
std::vector<kv_quant::KvCache> ring_caches(const gemma3::Gemma3Text& model) {
  std::vector<int32_t> windows;
  // A window of 0 asks for a plain cache that keeps all keys; a positive one asks for a ring of
  // that length. The order must follow model.layers, since caches are matched to layers by
  // position.
  for (const auto& layer : model.layers) windows.push_back(layer.self_attn.is_sliding ? layer.self_attn.sliding_window : 0);
  auto caches = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0, windows);
  EXPECT_TRUE(caches.ok());
  return std::move(caches).value();
}

// Runs greedy decoding and returns the ids collected through out_ids. It also expects exactly n
// steps, so a run that ends early fails the calling test. With embeddings set, they are passed
// along with the prompt ids.
std::vector<uint32_t> generate(const gemma3::Gemma3Text& model, const std::vector<uint32_t>& prompt, size_t n,
                               const PromptEmbeddings* embeddings = nullptr) {
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = n;
  args.device = kCpu;
  args.embeddings = embeddings;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = gemma3::generate_greedy(model, args);
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  if (steps.ok()) {
    EXPECT_EQ(steps->size(), n);
  }
  return out;
}

loader::ModelConfig parse(const nlohmann::ordered_json& config) {
  // The JSON is dumped and parsed again, so the tests go through the same text parser as a config
  // file.
  auto parsed = loader::parse_config(config.dump(), "config.json");
  EXPECT_TRUE(parsed.ok()) << parsed.error().display();
  return std::move(parsed).value();
}

}  // namespace

// One local and one global layer over a prompt longer than the window: the one-shot forward and
// the cached forward in chunks agree with the reference, and so does every decode step past the
// window on ring caches, each against a full recomputation of the prefix.
TEST(Gemma3Forward, TwoLayerForwardAndRingDecodeMatchReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = gemma_recipe();
  // Full-precision weights allow the tight bound of 2e-4 on the uncached forward.
  recipe.dtype = testkit::WeightDtype::F32;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  ASSERT_EQ(model.layers.size(), 2u);
  // The folder has one layer of each kind, and each kind has its own rotary base: the local one
  // for the sliding layer, the global one for the other. Swapped bases would still run, so they
  // are checked directly.
  EXPECT_TRUE(model.layers[0].self_attn.is_sliding);
  EXPECT_FALSE(model.layers[1].self_attn.is_sliding);
  EXPECT_EQ(model.layers[0].self_attn.rope_base, 10000.0f);
  EXPECT_EQ(model.layers[1].self_attn.rope_base, 1000000.0f);

  auto one_shot = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  // Although 13 tokens go in, logits come back for the last position alone.
  EXPECT_EQ(one_shot->shape(), (std::vector<int32_t>{1, 1, 320}));
  expect_close(host_floats(*one_shot), gemma3_reference::last_logits(folder, kPrompt), 2e-4f);

  // Chunks of 5, 5 and 3 tokens: the later chunks see a ring and a window-limited mask.
  auto caches = ring_caches(model);
  std::span<const uint32_t> all(kPrompt);
  for (size_t pos = 0; pos < kPrompt.size(); pos += 5) {
    // The last chunk is cut to what is left, since subspan must not reach past the end: at
    // position 10 it takes 3 tokens.
    auto out = model.forward_seq_with_cache(all.subspan(pos, std::min<size_t>(5, kPrompt.size() - pos)), &caches, kCpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Just the chunk that ends the prompt can be compared with the reference for the whole prompt.
    // At position 5 the sum is 10, below 13; at position 10 it is 15.
    if (pos + 5 >= kPrompt.size()) {
      // The caches hold keys and values in bf16, hence the looser bound.
      expect_close(host_floats(*out), gemma3_reference::last_logits(folder, kPrompt), 1.5e-2f);
    }
  }
  // Prefill has to be closed on every cache after the last chunk and before the first single-token
  // step.
  for (auto& c : caches) ASSERT_TRUE(c.exit_prefill(kCpu).ok());
  std::vector<uint32_t> ids = kPrompt;
  // Ten fixed tokens are fed instead of the model's own choices, so one wrong logit cannot change
  // the later inputs. They carry the ring well past its window of 8.
  for (uint32_t next : {31u, 8u, 270u, 5u, 101u, 66u, 12u, 12u, 190u, 4u}) {
    ids.push_back(next);
    auto step = model.forward_seq_with_cache(std::span<const uint32_t>(&ids.back(), 1), &caches, kCpu);
    ASSERT_TRUE(step.ok()) << step.error().display();
    expect_close(host_floats(*step), gemma3_reference::last_logits(folder, ids), 1.5e-2f);
  }
  // The offset counts the tokens seen, not those still held: 13 prompt tokens and 10 steps give
  // 23, though the ring covers a window of 8.
  EXPECT_EQ(caches[0].offset(), static_cast<int32_t>(ids.size()));
  // Confirms that the run above used a ring for the sliding layer and a plain cache for the global
  // one.
  ASSERT_TRUE(caches[0].rotating().has_value());
  EXPECT_FALSE(caches[1].rotating().has_value());
}

// A softcap bounds every logit; a separate head replaces the tied embedding.
TEST(Gemma3Forward, SoftcapAndSeparateHeadMatchReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = gemma_recipe();
  recipe.dtype = testkit::WeightDtype::F32;
  // An untied recipe makes the folder carry its own head tensor, which the loader must then pick
  // up.
  recipe.tie_word_embeddings = false;
  recipe.extra_config["text_config"] = {{"final_logit_softcapping", 0.5}};
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  ASSERT_TRUE(model.lm_head.has_value());
  auto got = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  const auto logits = host_floats(*got);
  // The cap itself is allowed, because a strongly saturated logit can round to exactly 0.5.
  for (float l : logits) EXPECT_LE(std::fabs(l), 0.5f);
  // The reference gets the cap and the name of the head tensor passed in, matching what the recipe
  // put in the folder.
  gemma3_reference::Options opt;
  opt.softcap = 0.5;
  opt.head = "language_model.lm_head.weight";
  expect_close(logits, gemma3_reference::last_logits(folder, kPrompt, opt), 2e-4f);
}

// Quantized projections and embedding load with the model-wide settings, and a per-tensor
// override is honoured: the forward still matches the dequantized reference.
TEST(Gemma3Loader, QuantizedWeightsWithAnOverrideMatchReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = gemma_recipe();
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.quant = testkit::AffineSettings{4, 32};
  // The override names a single tensor in layer 1. The same matrix in layer 0 keeps the model-wide
  // 4 bits, so the two checks below show both that the override is applied and that it does not
  // spread.
  recipe.quant_overrides["language_model.model.layers.1.mlp.down_proj"] = testkit::AffineSettings{8, 32};
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  EXPECT_TRUE(model.embed_tokens.is_quantized());
  // std::get throws if the matrix was not loaded as quantized, so this line checks the kind as
  // well as the bit width.
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model.layers[0].mlp.down.kind).bits, 4);
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model.layers[1].mlp.down.kind).bits, 8);
  auto got = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Here the bound is 2e-2, a hundred times that of the unquantized F32 forward.
  expect_close(host_floats(*got), gemma3_reference::last_logits(folder, kPrompt), 2e-2f);
}

// The stacked products change no bit: with q, k and v stacked (a decode step's job writes the
// normed, rotated heads) and gate and up stacked (the job writes the geglu), prefill and every
// decode step past the window give exactly the logits of the separate products and steps.
TEST(Gemma3Forward, StackedProductsGiveTheBitsOfTheSeparateOnes) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = gemma_recipe();
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = testkit::AffineSettings{4, 64};
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto stacked = load(folder);
  // Loaded a second time because this copy is changed below, while the first keeps its stacked
  // matrices.
  auto separate = load(folder);
  for (auto& layer : separate.layers) {
    // Without this check, a loader that stopped stacking would leave the test comparing the
    // separate path with itself. The ASSERT also has to come before the reset that clears the
    // field.
    ASSERT_TRUE(layer.self_attn.qkv.has_value());
    ASSERT_TRUE(layer.mlp.gate_up.has_value());
    // Clearing the stacked matrix sends the layer down the path with separate q, k and v products;
    // the next line does the same for gate and up.
    layer.self_attn.qkv.reset();
    layer.mlp.gate_up.reset();
  }
  // Each model needs its own caches, since a forward appends to the caches it is given.
  auto stacked_caches = ring_caches(stacked), separate_caches = ring_caches(separate);
  logit_checks::expect_same_logits_per_step(stacked, stacked_caches, separate, separate_caches, kPrompt,
                                            {0u, 31u, 8u, 270u, 5u, 101u, 66u, 12u, 12u, 190u, 4u});
}

// The tying decision: a declared value is obeyed; an undeclared one follows the folder.
TEST(Gemma3Loader, TiedHeadFollowsTheDeclarationOrTheFolder) {
  // One folder to load. A non-null error means that loading must fail with exactly that text, and
  // expect_head is then not looked at.
  struct Case {
    const char* name;
    nlohmann::ordered_json declared;  // null: the key is absent
    bool head_written;
    bool expect_head;
    const char* error;
  };
  // The third row has a head in the folder but declares tying, so the written head is ignored. The
  // last declares a separate head that is not there: loading fails on the missing tensor instead
  // of falling back to the embedding.
  const Case cases[] = {
      {"absent_no_head", nullptr, false, false, nullptr},
      {"absent_with_head", nullptr, true, true, nullptr},
      {"true_with_head", true, true, false, nullptr},
      {"false_no_head", false, false, false,
       "loader: tensor 'language_model.lm_head.weight' not found in any open shard header"},
  };
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    ModelFolderRecipe recipe = gemma_recipe();
    // This recipe flag decides whether a head tensor is written. The declaration is set separately
    // through extra_config, so the two can disagree.
    recipe.tie_word_embeddings = !c.head_written;
    recipe.extra_config["text_config"] = {{"tie_word_embeddings", c.declared}};
    const auto folder = testkit::write_model_folder(tmp.path() / c.name, recipe);
    auto model = gemma3::load_from_path(folder.dir);
    if (c.error != nullptr) {
      // ASSERT comes first because error() is read on the next line.
      ASSERT_FALSE(model.ok()) << c.name;
      EXPECT_EQ(model.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.error().display();
    EXPECT_EQ(model->lm_head.has_value(), c.expect_head) << c.name;
    // Running a forward shows that the chosen head, tied or separate, is usable and not merely
    // recorded.
    EXPECT_TRUE(model->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok()) << c.name;
  }
}

// Starts from an empty text_config to pin each default, then changes a few keys at a time, and
// ends with configs that must be refused. Unusable single numbers fall back to defaults, while
// contradictory layer settings are errors.
TEST(Gemma3Config, TextDefaultsAndReadingRules) {
  const auto base = nlohmann::ordered_json{{"architectures", {"Gemma3ForConditionalGeneration"}},
                                           {"text_config", nlohmann::ordered_json::object()}};
  auto defaults = gemma3::Gemma3TextConfig::from_model_config(parse(base));
  ASSERT_TRUE(defaults.ok()) << defaults.error().display();
  const auto& d = *defaults;
  EXPECT_EQ(d.num_hidden_layers, 34u);
  EXPECT_EQ(d.hidden_size, 2560u);
  EXPECT_EQ(d.num_attention_heads, 8u);
  EXPECT_EQ(d.num_key_value_heads, 4u);
  EXPECT_EQ(d.head_dim, 256u);
  EXPECT_EQ(d.intermediate_size, 10240u);
  EXPECT_EQ(d.vocab_size, 262208u);
  EXPECT_EQ(d.sliding_window, 1024u);
  // The scale is an inverse square root: 1 / sqrt(256) = 0.0625. The scalar case below uses 168,
  // and 1 / sqrt(168) is about 0.07715.
  EXPECT_EQ(d.attn_scale, 0.0625f);
  EXPECT_EQ(d.rope_local_base_freq, 10000.0f);
  EXPECT_EQ(d.rope_theta, 1000000.0f);
  // An unset cap and an unset tying flag stay empty, so that later code can tell them from a
  // declared value.
  EXPECT_FALSE(d.final_logit_softcapping.has_value());
  EXPECT_FALSE(d.tie_word_embeddings.has_value());
  EXPECT_EQ(d.quant_mode, "affine");
  EXPECT_EQ(d.group_size, 64);
  EXPECT_EQ(d.bits, 8);
  std::vector<size_t> global;
  for (size_t i = 0; i < d.layer_types.size(); ++i)
    if (d.layer_types[i] == layers::LayerType::FullAttention) global.push_back(i);
  // Every sixth layer is global: index i qualifies when i + 1 is a multiple of 6. With 34 layers
  // the last is 29, as the next would be 35.
  EXPECT_EQ(global, (std::vector<size_t>{5, 11, 17, 23, 29}));

  struct Case {
    const char* name;
    nlohmann::ordered_json text;
    std::function<void(const gemma3::Gemma3TextConfig&)> check;
  };
  // A cap of zero or below means no cap. A key with a leading underscore wins even when it is
  // null, which gives the default pattern of 6 and not the 2 of the plain key. Layer type names
  // are case-sensitive, and the capitalized one is read as sliding.
  const Case cases[] = {
      {"scalar", {{"query_pre_attn_scalar", 168}},
       [](const auto& c) { EXPECT_NEAR(c.attn_scale, 0.0771517f, 1e-6f); }},
      {"softcap_zero", {{"final_logit_softcapping", 0}}, [](const auto& c) { EXPECT_FALSE(c.final_logit_softcapping); }},
      {"softcap_negative", {{"final_logit_softcapping", -3.0}},
       [](const auto& c) { EXPECT_FALSE(c.final_logit_softcapping); }},
      {"softcap_30", {{"final_logit_softcapping", 30}},
       [](const auto& c) { EXPECT_EQ(c.final_logit_softcapping, 30.0f); }},
      {"layer_types",
       {{"num_hidden_layers", 2}, {"sliding_window_pattern", 1}, {"layer_types", {"sliding_attention", "full_attention"}}},
       [](const auto& c) {
         // The explicit list beats the pattern: a pattern of 1 would make both layers global.
         EXPECT_EQ(c.layer_types, (std::vector{layers::LayerType::SlidingAttention, layers::LayerType::FullAttention}));
       }},
      {"layer_types_capitals", {{"num_hidden_layers", 1}, {"layer_types", {"FULL_ATTENTION"}}},
       [](const auto& c) { EXPECT_EQ(c.layer_types, (std::vector{layers::LayerType::SlidingAttention})); }},
      {"underscored_null_wins", {{"_sliding_window_pattern", nullptr}, {"sliding_window_pattern", 2}},
       [](const auto& c) { EXPECT_EQ(c.sliding_window_pattern, 6u); }},
      {"bad_numbers", {{"head_dim", -4}, {"vocab_size", 12.5}, {"intermediate_size", "1"}},
       [](const auto& c) {
         // A negative number, a fraction and a number in quotes each leave the default in place
         // without an error.
         EXPECT_EQ(c.head_dim, 256u);
         EXPECT_EQ(c.vocab_size, 262208u);
         EXPECT_EQ(c.intermediate_size, 10240u);
       }},
  };
  for (const auto& c : cases) {
    auto config = base;
    // Replaces the whole object, so no case sees the keys of another and all other fields hold
    // their defaults.
    config["text_config"] = c.text;
    auto got = gemma3::Gemma3TextConfig::from_model_config(parse(config));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    c.check(*got);
  }

  // The refused inputs are a missing text_config, a pattern of zero, which cannot serve as a
  // period, and a list whose length differs from the layer count. The full message is compared, so
  // rewording one breaks this test.
  const std::pair<nlohmann::ordered_json, const char*> refusals[] = {
      {{{"architectures", {"Gemma3ForConditionalGeneration"}}}, "config: gemma3: missing text_config in config.json"},
      {{{"text_config", {{"sliding_window_pattern", 0}}}}, "config: gemma3: sliding_window_pattern must be at least 1"},
      {{{"text_config", {{"num_hidden_layers", 3}, {"layer_types", {"full_attention"}}}}},
       "config: gemma3: layer_types lists 1 layers but num_hidden_layers is 3"},
  };
  for (const auto& [config, text] : refusals) {
    auto got = gemma3::Gemma3TextConfig::from_model_config(parse(config));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().display(), text);
  }
}

TEST(Gemma3Config, VisionConfigIsOptional) {
  testkit::TempDir tmp;
  const auto read = [&](const nlohmann::ordered_json& config) {
    // Each call overwrites the same config.json, so a result reflects the latest config alone.
    tmp.write("config.json", config.dump());
    return gemma3::Gemma3VisionConfig::from_model_dir(tmp.path());
  };
  auto none = read({{"text_config", nlohmann::ordered_json::object()}});
  ASSERT_TRUE(none.ok());
  // No vision_config is a success with an empty optional. Callers must therefore test both the
  // Result and the optional, as the image processor does before it takes the token count.
  EXPECT_FALSE(none->has_value());
  auto defaults = read({{"vision_config", nlohmann::ordered_json::object()}});
  ASSERT_TRUE(defaults.ok() && defaults->has_value());
  EXPECT_EQ((*defaults)->head_dim, 72u);
  EXPECT_EQ((*defaults)->image_size, 896u);
  EXPECT_EQ((*defaults)->mm_tokens_per_image, 256u);
  EXPECT_EQ((*defaults)->text_hidden_size, 2560u);
  // The fields come from three levels: the token count from the top, the text width from
  // text_config and the rest from vision_config.
  auto given = read({{"mm_tokens_per_image", 64},
                     {"text_config", {{"hidden_size", 1152}}},
                     {"vision_config", {{"hidden_size", 64}, {"num_attention_heads", 4}, {"layer_norm_eps", 1e-5}}}});
  ASSERT_TRUE(given.ok() && given->has_value());
  // The head width is derived as hidden size over head count: 64 / 4 = 16.
  EXPECT_EQ((*given)->head_dim, 16u);
  EXPECT_EQ((*given)->mm_tokens_per_image, 64u);
  EXPECT_EQ((*given)->text_hidden_size, 1152u);
  EXPECT_EQ((*given)->layer_norm_eps, 1e-5f);
  // A head count of zero has to be refused before it is used as the divisor for the head width.
  auto zero_heads = read({{"vision_config", {{"num_attention_heads", 0}}}});
  ASSERT_FALSE(zero_heads.ok());
  EXPECT_EQ(zero_heads.error().display(), "config: gemma3: vision_config.num_attention_heads must be at least 1");
  // Broken JSON must be reported as a config error and not be taken for a model without vision.
  tmp.write("config.json", "{");
  auto malformed = gemma3::Gemma3VisionConfig::from_model_dir(tmp.path());
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind(), Error::Kind::Config);
}

// Greedy generation repeats itself, chunked prefill gives the tokens one-shot prefill gives, and
// a prompt given as image embeddings (here the scaled token embeddings) gives the same tokens
// without touching the prompt cache.
TEST(Gemma3Generate, ChunkedPrefillAndEmbeddingPromptEqualOneShot) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", gemma_recipe());
  const auto model = load(folder);
  std::vector<uint32_t> prompt;
  // Spreads the ids out while keeping them below 300, inside the folder's vocabulary of 320: i = 0
  // gives 3, i = 8 gives 299 and i = 9 wraps from 336 to 36.
  for (uint32_t i = 0; i < 21; ++i) prompt.push_back((i * 37 + 3) % 300);
  const auto first = generate(model, prompt, 6);
  EXPECT_EQ(generate(model, prompt, 6), first);
  // The prompt's 21 tokens are not a multiple of 4, so this run also covers a shorter last chunk.
  // The later value of 1 feeds the prompt token by token.
  prefill_chunk_override().store(4);
  const auto chunked = generate(model, prompt, 6);
  prefill_chunk_override().store(1);
  const auto single = generate(model, prompt, 6);
  // The override outlives each call, so it is set back before the embedding run below. The
  // comparisons wait until after that.
  prefill_chunk_override().store(0);
  EXPECT_EQ(chunked, first);
  EXPECT_EQ(single, first);
  EXPECT_GT(last_kv_cache_bytes(family::Family::Gemma3), 0u);

  auto ids = ids_array(prompt);
  ASSERT_TRUE(ids.ok());
  auto rows = model.embed_tokens.forward(*ids, kCpu);
  ASSERT_TRUE(rows.ok());
  // The factor is the square root of the hidden size, sqrt(64) = 8, by which Gemma scales its
  // token embeddings. Rows passed in as embeddings must already carry it.
  auto scaled = layers::scale_in_dtype(*rows, 8.0f, kCpu);
  ASSERT_TRUE(scaled.ok());
  // Adds the batch axis, giving [1, 21, 64].
  PromptEmbeddings input{*scaled->reshape({1, static_cast<int32_t>(prompt.size()), 64}, kCpu), std::nullopt};
  const auto before = prompt_cache(family::Family::Gemma3).stats();
  EXPECT_EQ(generate(model, prompt, 6, &input), first);
  const auto after = prompt_cache(family::Family::Gemma3).stats();
  ASSERT_TRUE(before && after);
  // An unchanged sum of hits and misses shows that no lookup took place, and the unchanged byte
  // count below that nothing was stored.
  EXPECT_EQ(after->hits + after->misses, before->hits + before->misses);
  EXPECT_EQ(after->bytes, before->bytes);
  // Asking for zero tokens is a valid call: it succeeds with no steps and no ids.
  EXPECT_TRUE(generate(model, prompt, 0).empty());
}

// With f16 activations the residual add saturates at the f16 range; bf16 and f32 add plainly.
// One closure serves each element type and device.
TEST(Gemma3Layers, ClipResidualSaturatesF16) {
  // Builds the values as f32 and then casts them, so the inputs are already rounded to the tested
  // type before the add.
  const auto make = [](mlx::Dtype dtype, std::vector<float> v) {
    std::vector<uint8_t> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    auto f32 = mlx::Array::from_bytes(bytes, {static_cast<int32_t>(v.size())}, mlx::Dtype::F32);
    return *f32->astype(dtype, kCpu);
  };
  const std::vector<float> a = {60000.0f, -60000.0f, 1.5f}, b = {60000.0f, -60000.0f, 2.25f};
  struct Case {
    mlx::Dtype dtype;
    std::vector<float> want;
  };
  // In f16 the sum of 120000 is clipped to the largest finite value, 65504. In bf16 the spacing
  // near 60000 is 256, so each input rounds to 234 * 256 = 59904 and the sum is 119808. The small
  // pair is exact in all three types, which is why plain equality works.
  const Case cases[] = {{mlx::Dtype::F16, {65504.0f, -65504.0f, 3.75f}},
                        {mlx::Dtype::Bf16, {119808.0f, -119808.0f, 3.75f}},
                        {mlx::Dtype::F32, {120000.0f, -120000.0f, 3.75f}}};
  for (const auto& c : cases) {
    auto sum = gemma3::clip_residual_fused(make(c.dtype, a), make(c.dtype, b), kCpu);
    ASSERT_TRUE(sum.ok()) << sum.error().display();
    EXPECT_EQ(sum->dtype(), c.dtype);
    EXPECT_EQ(host_floats(*sum), c.want);
  }
  // Read after the loop, when the f16 closure already exists. The next call has two elements
  // instead of three, so an unchanged count shows that a new length reuses the closure.
  const size_t compiled = gemma3::clip_residual_cache_size();
  ASSERT_TRUE(gemma3::clip_residual_fused(make(mlx::Dtype::F16, {1, 2}), make(mlx::Dtype::F16, {3, 4}), kCpu).ok());
  EXPECT_EQ(gemma3::clip_residual_cache_size(), compiled);
}
