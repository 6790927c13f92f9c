// The Gemma 4 assistant drafter: loading and its checks, the sliding mask and the centroid head,
// and its generation loop against the verifier's own greedy decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "tessel/models/gemma4/generate.h"
#include "tessel/models/speculative/gemma4_assistant.h"
#include "testkit/gemma4_assistant_folder.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"
#include "fixtures.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::speculative;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
// Equals the 16 centroids times 20 tokens per centroid that the default folder holds, so a full
// token_ordering has one entry for each vocabulary id.
constexpr uint32_t kVocab = 320;
constexpr uint32_t kBackbone = 64;  // the testkit Gemma 4 verifier's width
// The drafter's own width, half the verifier's. It is also the row stride in the flattened
// embedding and centroid tables below.
constexpr uint32_t kHidden = 32;

using AssistantSpec = testkit::AssistantFolderRecipe;

void write_assistant(const std::filesystem::path& dir, const AssistantSpec& spec) {
  testkit::write_assistant_folder(dir, spec);
}

// Casts to f32 on the CPU before copying, so one helper reads weights of other dtypes and integer
// ids alike. The ids in token_ordering stay below 320 and are therefore exact as floats. The shape
// is lost: callers index the flat row-major result themselves.
std::vector<float> host(const mlx::Array& a) {
  auto bytes = a.astype(mlx::Dtype::F32, kCpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::vector<uint32_t> ids_of(const std::vector<ProbeStep>& steps) {
  std::vector<uint32_t> out;
  for (const auto& s : steps) out.push_back(s.token_id);
  return out;
}

// Twelve ids, each below kVocab. This is far less than one 256-token block, so the snapshot check
// further down builds a longer prompt of its own.
const std::vector<uint32_t> kPrompt = {5, 17, 200, 42, 9, 128, 77, 3, 250, 31, 64, 11};

}  // namespace

// Key i is visible (0) while it lies fewer than `window` positions from the offset, on either
// side, and masked (-1e30) otherwise.
TEST(Gemma4AssistantMask, CoversTheWindowAroundTheOffset) {
  // 300 keys fit into a window of 512, so there is nothing to mask and the result is empty rather
  // than a row of zeros.
  EXPECT_FALSE(assistant_sliding_mask(300, 512, 299));
  auto mask = assistant_sliding_mask(1000, 512, 999);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->size(), 1000u);
  // Key 487 is 999 - 487 = 512 positions back and is masked; key 488 is 511 back and stays
  // visible.
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ((*mask)[i], i <= 487 ? -1e30f : 0.0f) << i;
  // An offset past the keys counts as their length; one short of it also masks what lies a
  // window or more ahead.
  EXPECT_EQ(assistant_sliding_mask(1000, 512, 5000), assistant_sliding_mask(1000, 512, 1000));
  // With the offset cut to 1000, key 488 is exactly 512 back and now masked, although the offset
  // of 999 above left it visible.
  EXPECT_EQ((*assistant_sliding_mask(1000, 512, 5000))[488], -1e30f);
  auto early = assistant_sliding_mask(1000, 512, 100);
  ASSERT_TRUE(early);
  // Ahead of offset 100 the same limit holds: 611 - 100 = 511 is visible, 612 - 100 = 512 is not.
  // Behind it, key 0 is only 100 away.
  EXPECT_EQ((*early)[611], 0.0f);
  EXPECT_EQ((*early)[612], -1e30f);
  EXPECT_EQ((*early)[0], 0.0f);
}

TEST(Gemma4AssistantLoad, ReadsTheFolderAndRefusesBrokenOnes) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    // Edits a default recipe that loads as it stands, so a refusal comes from this one change.
    std::function<void(AssistantSpec&)> change;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"plain", [](AssistantSpec&) {}, ""},
      {"fractional backbone", [](AssistantSpec& s) { s.config["backbone_hidden_size"] = 3.5; }, ""},
      {"backbone mismatch", [](AssistantSpec& s) { s.config["backbone_hidden_size"] = 96; },
       "model: Gemma4Assistant: backbone_hidden_size 96 != verifier hidden 64"},
      {"no text_config", [](AssistantSpec& s) { s.config["text_config"] = nullptr; },
       "model: Gemma4Assistant: missing text_config"},
      {"missing q_norm", [](AssistantSpec& s) { s.omit = {"model.layers.1.self_attn.q_norm.weight"}; },
       "model: Gemma4Assistant: tensor 'model.layers.1.self_attn.q_norm.weight' not found"},
      {"no ordering", [](AssistantSpec& s) { s.ordering = false; },
       "model: Gemma4Assistant: tensor 'masked_embedding.token_ordering' not found"},
      {"zero clusters", [](AssistantSpec& s) { s.config["num_centroids"] = 0; },
       "model: Gemma4Assistant: num_centroids must be above 0 for the centroid head"},
      {"too many kept clusters", [](AssistantSpec& s) { s.config["centroid_intermediate_top_k"] = 17; },
       "model: Gemma4Assistant: centroid_intermediate_top_k 17 must lie in 1..=num_centroids 16"},
      {"short ordering", [](AssistantSpec& s) { s.ordering_ids = std::vector<int64_t>(300, 1); },
       "model: Gemma4Assistant: token_ordering holds 300 entries, expected num_centroids x tokens_per_centroid = 320"},
      {"ordering past the vocabulary",
       [](AssistantSpec& s) {
         // The count of 320 is right, so the length check passes and the range check is reached.
         // Entry 7 holds 320, the first id past the end, as valid ids run from 0 to 319.
         s.ordering_ids = std::vector<int64_t>(320, 2);
         s.ordering_ids[7] = 320;
       },
       "model: Gemma4Assistant: token_ordering entry 7 = 320 lies outside the vocabulary of 320"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantSpec spec;
    c.change(spec);
    // A folder for each case, so no tensor or config written for an earlier case can satisfy a
    // later one.
    const auto dir = tmp.path() / c.name;
    write_assistant(dir, spec);
    // kBackbone is the 64 that backbone_hidden_size is compared with. The fractional 3.5 differs
    // from it too, yet that folder has to load: only the whole number 96 counts as a mismatch.
    auto drafter = load_assistant(dir, kBackbone, kCpu);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not
      // run.
      ASSERT_FALSE(drafter.ok());
      EXPECT_EQ(drafter.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(drafter.ok()) << drafter.error().display();
    EXPECT_EQ((*drafter)->layers.size(), 2u);
    // 320 vocabulary ids over 16 centroids.
    EXPECT_EQ((*drafter)->tokens_per_centroid, 20u);
    EXPECT_FALSE((*drafter)->layers[0].is_full_attention);
    EXPECT_TRUE((*drafter)->layers[1].is_full_attention);
    EXPECT_EQ((*drafter)->layers[1].head_dim, 32u);
    // Only the full-attention layer carries explicit rotary frequencies; the sliding one leaves
    // them unset.
    EXPECT_TRUE((*drafter)->layers[1].rope_freqs);
    EXPECT_FALSE((*drafter)->layers[0].rope_freqs);
    EXPECT_TRUE((*drafter)->centroids);
  }
  // An ordering without centroids, or a layer list shorter than the layers: the tied head, and
  // the unlisted layers slide.
  AssistantSpec plain;
  plain.centroid_head = false;
  // One entry for two layers. It makes layer 0 the full-attention one, the reverse of the default
  // folder, so the checks below cannot pass on default layer types.
  plain.config["text_config"] = {{"layer_types", {"full_attention"}}};
  write_assistant(tmp.path() / "tied", plain);
  auto tied = load_assistant(tmp.path() / "tied", kBackbone, kCpu);
  ASSERT_TRUE(tied.ok()) << tied.error().display();
  EXPECT_FALSE((*tied)->centroids);
  // The recipe leaves its ordering setting alone, but without centroids the loader keeps no
  // ordering: the two are present together or not at all.
  EXPECT_FALSE((*tied)->token_ordering);
  EXPECT_TRUE((*tied)->layers[0].is_full_attention);
  EXPECT_FALSE((*tied)->layers[1].is_full_attention);
  // Head size follows the layer type: 16 for a sliding layer, against the 32 of the full-attention
  // layer above.
  EXPECT_EQ((*tied)->layers[1].head_dim, 16u);
}

// The centroid head picks the best-scoring token among the top clusters' tokens.
TEST(Gemma4AssistantDraft, CentroidHeadMatchesABruteForceSearch) {
  testkit::TempDir tmp;
  write_assistant(tmp.path() / "a", AssistantSpec{});
  auto drafter = load_assistant(tmp.path() / "a", kBackbone, kCpu).value();
  // Flat, row-major copies: token t's embedding starts at t * kHidden, cluster c's centroid at c *
  // kHidden.
  const auto table = host(*drafter->embed_tokens_weight().value());
  const auto centroids = host(std::get<layers::Linear::Dense>(drafter->centroids->kind).weight);
  const auto ordering = host(*drafter->token_ordering);
  // A fixed seed, so a trial number printed by a failure leads back to the same vector.
  std::mt19937 rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> y(kHidden);
    for (auto& v : y) v = unit(rng);
    auto y_array = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(y.data()), y.size() * 4),
                                          {1, 1, static_cast<int32_t>(kHidden)}, mlx::Dtype::F32)
                       .value();
    auto dot = [&](const float* row) { return std::inner_product(y.begin(), y.end(), row, 0.0f); };
    std::vector<std::pair<float, int>> cluster_scores;
    for (int c = 0; c < 16; ++c) cluster_scores.push_back({dot(&centroids[c * kHidden]), c});
    // Sorting through reverse iterators puts the highest score first; equal scores put the higher
    // cluster index first.
    std::sort(cluster_scores.rbegin(), cluster_scores.rend());
    float best = -1e30f;
    uint32_t expected = 0;
    // The four best clusters of 20 tokens leave 80 of the 320 ids in the search. The 4 must match
    // the number of clusters the default folder keeps, or the two searches cover different tokens.
    for (int k = 0; k < 4; ++k) {
      for (int t = 0; t < 20; ++t) {
        // token_ordering lists ids cluster by cluster: cluster 3 with t = 5 reads entry 65. The id
        // found there, not its position, selects the embedding row.
        const auto token = static_cast<uint32_t>(ordering[cluster_scores[k].second * 20 + t]);
        const float s = dot(&table[token * kHidden]);
        if (s > best) best = s, expected = token;
      }
    }
    auto got = drafter->masked_argmax(y_array);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, expected) << trial;
    // The tied head searches the whole vocabulary.
    std::vector<float> all(kVocab);
    for (uint32_t t = 0; t < kVocab; ++t) all[t] = dot(&table[t * kHidden]);
    // max_element returns the first maximum, so a tie would resolve to the lowest id.
    EXPECT_EQ(drafter->plain_argmax(y_array).value(),
              static_cast<uint32_t>(std::max_element(all.begin(), all.end()) - all.begin()));
  }
}

// Whatever the assistant drafts, the loop emits exactly the verifier's greedy tokens; the second
// request, whose prompt extends the first by one token, finds the first one's snapshot.
TEST(Gemma4AssistantLoop, OutputEqualsPlainGreedyAndReusesTheSnapshot) {
  testkit::TempDir tmp;
  const auto verifier = speculative_fixture::load_lively_gemma4(tmp.path() / "v", speculative_fixture::gemma4_recipe(3));
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = 14;
  args.device = kCpu;
  // The reference is decoded over unquantized caches, and the runs compared token for token below
  // use the same kind.
  const std::vector<uint32_t> expected = ids_of(verifier->generate_greedy(args, kv_quant::KvQuant::Kind::None).value());
  // Guards the comparisons below: a reference that ended early would test fewer rounds than
  // intended.
  ASSERT_EQ(expected.size(), 14u);

  AssistantSpec tied_spec;
  tied_spec.centroid_head = false;
  write_assistant(tmp.path() / "sparse", AssistantSpec{});
  write_assistant(tmp.path() / "tied", tied_spec);
  for (const char* head : {"sparse", "tied"}) {
    auto drafter = load_assistant(tmp.path() / head, kBackbone, kCpu);
    ASSERT_TRUE(drafter.ok()) << drafter.error().display();
    // 2 is the smallest block the loop accepts; 4 gives rounds with several drafts.
    for (size_t block : {size_t{2}, size_t{4}}) {
      SCOPED_TRACE(std::string(head) + " block " + std::to_string(block));
      AssistantRequest r;
      r.base.prompt = kPrompt;
      r.base.max_tokens = 14;
      r.base.kv_quant = kv_quant::KvQuant::Kind::None;
      r.block_size = block;
      auto steps = mtp_assistant_generate_greedy(*verifier, **drafter, r, kCpu);
      ASSERT_TRUE(steps.ok()) << steps.error().display();
      EXPECT_EQ(ids_of(*steps), expected);
      // Quantized caches hand the drafter dequantized keys and values.
      r.base.kv_quant = kv_quant::KvQuant::Kind::K8V4;
      auto quantized = mtp_assistant_generate_greedy(*verifier, **drafter, r, kCpu);
      ASSERT_TRUE(quantized.ok()) << quantized.error().display();
      // Only the length is checked here, since quantized keys and values can shift the logits and
      // with them the tokens chosen.
      EXPECT_EQ(quantized->size(), 14u);
    }
  }

  // A prompt of more than one 256-token block, then the same prompt plus its first token: the
  // first request's snapshot is an exact hit and the second prefills nothing.
  auto drafter = load_assistant(tmp.path() / "tied", kBackbone, kCpu).value();
  std::vector<uint32_t> prompt;
  // 37 shares no factor with 320, so the 300 ids are all different: 11, 48, 85 and so on, wrapping
  // to 24 at i = 9.
  for (uint32_t i = 0; i < 300; ++i) prompt.push_back((i * 37 + 11) % kVocab);
  AssistantRequest r;
  r.base.prompt = prompt;
  r.base.max_tokens = 4;
  r.base.kv_quant = kv_quant::KvQuant::Kind::None;
  r.prompt_cache_slots = 2;
  const std::vector<uint32_t> first = ids_of(mtp_assistant_generate_greedy(*verifier, *drafter, r, kCpu).value());
  ASSERT_EQ(first.size(), 4u);
  std::vector<uint32_t> longer = prompt;
  // The first request's own first output token, so the longer prompt continues exactly what the
  // first request decoded.
  longer.push_back(first[0]);
  // The counter belongs to the model family, not to this test, so earlier requests may have raised
  // it. It is read after the first long request and only the difference is compared.
  const uint64_t hits_before = prompt_cache(family::Family::Gemma4).stats().value().hits;
  r.base.prompt = longer;
  r.base.max_tokens = 3;
  auto steps = mtp_assistant_generate_greedy(*verifier, *drafter, r, kCpu);
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  // The token now in the prompt is not emitted again: a budget of 3 must give tokens two to four
  // of the first run.
  EXPECT_EQ(ids_of(*steps), std::vector<uint32_t>(first.begin() + 1, first.end()));
  EXPECT_EQ(prompt_cache(family::Family::Gemma4).stats().value().hits, hits_before + 1);
}

TEST(Gemma4AssistantLoop, RefusesBadRequestsAndEmitsNothingForAnEmptyBudget) {
  testkit::TempDir tmp;
  const auto verifier = speculative_fixture::load_lively_gemma4(tmp.path() / "v", speculative_fixture::gemma4_recipe(3));
  write_assistant(tmp.path() / "a", AssistantSpec{});
  auto drafter = load_assistant(tmp.path() / "a", kBackbone, kCpu).value();
  const std::vector<uint32_t> one = {4};
  struct Case {
    std::vector<uint32_t> prompt;
    size_t block;
    size_t budget;
    std::string error;
  };
  // The first case breaks two rules, a one-token prompt and a block of 1, and expects the prompt's
  // message, which fixes the order of the checks. A budget of 0 with an otherwise valid request is
  // a success with no steps, not an error.
  const std::vector<Case> cases = {
      {one, 1, 3, "model: mtp_assistant_generate_greedy: prompt must have >=2 tokens"},
      {kPrompt, 1, 3, "model: mtp_assistant_generate_greedy: block_size must be >= 2"},
      {kPrompt, 4, 0, ""},
  };
  for (const Case& c : cases) {
    AssistantRequest r;
    r.base.prompt = c.prompt;
    r.base.max_tokens = c.budget;
    r.block_size = c.block;
    auto steps = mtp_assistant_generate_greedy(*verifier, *drafter, r, kCpu);
    if (c.error.empty()) {
      ASSERT_TRUE(steps.ok());
      EXPECT_TRUE(steps->empty());
    } else {
      ASSERT_FALSE(steps.ok());
      EXPECT_EQ(steps.error().display(), c.error);
    }
  }
}
