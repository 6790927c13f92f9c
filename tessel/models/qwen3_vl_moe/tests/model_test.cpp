// The Qwen3-VL-MoE text decoder: a tiny folder against the host reference, chunked prefill and
// decode against one call, the tied head, and the refusal of a short cache list.

#include <gtest/gtest.h>

#include "tessel/models/qwen3_vl_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/temp_dir.h"

#include "fixture.h"
#include "reference.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_vl_moe;
using logit_checks::host_floats;
using kv_quant::KvQuant;

constexpr auto kCpu = mlx::Device::Cpu;
// Ten ids, split as 4 + 5 + 1 by the chunking test. The largest is 300, so the fixture's
// vocabulary has to be larger than that, as the reference uses the id directly as a row number.
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 9, 128, 77, 3, 250, 61};

// EXPECT is used because ASSERT returns without a value, which does not compile in a function that
// returns a model.
Qwen3VlMoeText load(const testkit::ModelFolder& folder) {
  auto model = load_text_from_path(folder.dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// One unquantized cache per layer, the count that the forward call insists on.
std::vector<kv_quant::KvCache> fresh_caches(const Qwen3VlMoeText& m) {
  return create_layer_caches(m.layers.size(), KvQuant(KvQuant::Kind::None), 4096, 0).value();
}

// Returns the last position's logits as host floats. A null c runs without a cache. A refusal is
// recorded as a test failure and gives an empty vector.
std::vector<float> run(const Qwen3VlMoeText& m, std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* c) {
  auto out = m.forward_seq_with_cache(ids, c, kCpu);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return out.ok() ? host_floats(*out) : std::vector<float>();
}

TEST(Qwen3VlMoeText, MatchesTheReference) {
  testkit::TempDir tmp;
  for (bool tied : {false, true}) {
    testkit::ModelFolderRecipe r = qwen3_vl_fixture::recipe();
    r.tie_word_embeddings = tied;
    // The two variants share one temporary directory, so each gets its own folder name to keep its
    // weights and configuration apart.
    const auto folder = testkit::write_model_folder(tmp.path() / (tied ? "tied" : "untied"), r);
    const Qwen3VlMoeText model = load(folder);
    ASSERT_EQ(model.layers.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SparseMoeBlock>(model.layers[1].mlp));
    // A tied model carries no head of its own and takes its logits from the embedding table, which
    // the reference does too.
    EXPECT_EQ(model.lm_head.has_value(), !tied);
    const qwen3_vl_reference::Decoder reference(folder);
    // A single token sits at position 0, where the rotation changes nothing and there is no
    // earlier token to attend to. Seven tokens bring in both the rotation and the causal
    // attention.
    for (size_t n : {size_t(1), size_t(7)}) {
      const std::vector<uint32_t> ids(kPrompt.begin(), kPrompt.begin() + n);
      logit_checks::expect_close(run(model, ids, nullptr), reference.last_logits(ids), 2e-2f);
    }
  }
}

// A decoder whose layers are dense where the rule says so: mlp_only_layers and the step.
TEST(Qwen3VlMoeText, DenseLayersFollowTheConfiguration) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe r = qwen3_vl_fixture::recipe();
  r.shape.num_layers = 3;
  // With a step of 2, layer l is sparse when l + 1 is divisible by 2, so of the three layers only
  // layer 1 routes to experts.
  r.qwen3_vl_moe.decoder_sparse_step = 2;
  const auto folder = testkit::write_model_folder(tmp.path() / "step", r);
  const Qwen3VlMoeText model = load(folder);
  EXPECT_TRUE(std::holds_alternative<layers::Mlp>(model.layers[0].mlp));
  EXPECT_TRUE(std::holds_alternative<SparseMoeBlock>(model.layers[1].mlp));
  EXPECT_TRUE(std::holds_alternative<layers::Mlp>(model.layers[2].mlp));
  const std::vector<uint32_t> ids(kPrompt.begin(), kPrompt.begin() + 5);
  logit_checks::expect_close(run(model, ids, nullptr), qwen3_vl_reference::Decoder(folder).last_logits(ids), 2e-2f);
}

TEST(Qwen3VlMoeText, ChunkedPrefillAndDecodeEqualOneCall) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", qwen3_vl_fixture::recipe());
  const Qwen3VlMoeText model = load(folder);
  auto whole = fresh_caches(model);
  const auto one = run(model, kPrompt, &whole);
  auto chunked = fresh_caches(model);
  const std::span<const uint32_t> ids(kPrompt);
  // The pieces cover indices 0 to 3, 4 to 8 and 9. They must run in order on the same caches,
  // because each call continues where the cached tokens end. Only the last call's logits belong to
  // the prompt's final token, so the first two results are dropped.
  run(model, ids.subspan(0, 4), &chunked);
  run(model, ids.subspan(4, 5), &chunked);
  const auto last = run(model, ids.subspan(9, 1), &chunked);
  logit_checks::expect_close(last, one, 1e-3f);
  logit_checks::expect_close(one, qwen3_vl_reference::Decoder(folder).last_logits(kPrompt), 2e-2f);
  // The offset counts the tokens of all three calls, 4 + 5 + 1.
  EXPECT_EQ(chunked[0].offset(), 10);
}

TEST(Qwen3VlMoeText, ShortCacheListIsRefused) {
  testkit::TempDir tmp;
  const Qwen3VlMoeText model = load(testkit::write_model_folder(tmp.path() / "m", qwen3_vl_fixture::recipe()));
  auto caches = fresh_caches(model);
  // Leaves one cache for the two layers of the fixture.
  caches.pop_back();
  auto out = model.forward_seq_with_cache(kPrompt, &caches, kCpu);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "model: qwen3_vl_moe forward: 1 caches for 2 layers");
}

// A loaded model with a bad section list runs no forward.
TEST(Qwen3VlMoeText, BadSectionsFailEveryForward) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe r = qwen3_vl_fixture::recipe();
  r.qwen3_vl_moe.mrope_section = {};
  // Loading still succeeds with the empty list. The error shows up only at the forward call, here
  // without any cache.
  const Qwen3VlMoeText model = load(testkit::write_model_folder(tmp.path() / "m", r));
  auto out = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "model: qwen3_vl_moe: mrope_section must have 3 entries, got 0");
}

}  // namespace
