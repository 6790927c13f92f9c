// The Qwen3.5 hybrid forwards: a small hybrid folder against the host reference, chunked prefill
// and decode against one call, and the caller-owned cache lists through the architecture.

#include <gtest/gtest.h>

#include "tessel/models/arch/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/temp_dir.h"

#include "hybrid_fixture.h"
#include "reference_forward.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_5_moe;
using logit_checks::host_floats;

// Runs the four-layer hybrid model on the CPU and compares its logits and cache contents with a
// host reference, with differently chunked runs of the same prompt, and with the same model behind
// the architecture wrapper. The tests own the KV and linear-attention lists and pass them to each
// forward, which continues from whatever earlier calls left there. One Caches object therefore
// belongs to one sequence, and its calls must come in token order. A comparison that needs an
// independent run builds a new Caches.
constexpr auto kCpu = mlx::Device::Cpu;
// Fourteen tokens, all below the vocabulary size of 320. The chunk sizes and cache offsets below
// depend on this length.
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 9, 128, 77, 3, 250, 61, 14, 199, 8, 33};

using qwen3_5_fixture::Caches;
using qwen3_5_fixture::hybrid_recipe;

// Uses EXPECT because gtest's ASSERT macros need a function returning void.
Qwen3_5MoeText load(const testkit::ModelFolder& folder) {
  auto model = load_from_path(folder.dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// Advances c by ids.size() positions and returns the last position's logits. An error gives an
// empty vector, so the caller's comparison has something to work with after the failure is
// recorded.
std::vector<float> logits_of(const Qwen3_5MoeText& m, std::span<const uint32_t> ids, Caches& c) {
  auto out = m.forward_seq_with_cache(ids, &c.kv, &c.lin, kCpu);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return out.ok() ? host_floats(*out) : std::vector<float>();
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, float tol) {
  logit_checks::expect_close(got, std::vector<float>(want.begin(), want.end()), tol);
}

TEST(Qwen3_5MoeForward, EveryPositionMatchesTheReference) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "hybrid", hybrid_recipe());
  const Qwen3_5MoeText model = load(folder);
  ASSERT_EQ(model.layers.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<GatedDeltaNet>(model.layers[0].mixer));
  EXPECT_TRUE(std::holds_alternative<AttnBlock>(model.layers[1].mixer));
  EXPECT_TRUE(std::holds_alternative<SparseMoeBlock>(model.layers[2].mlp));

  const std::vector<uint32_t> ids(kPrompt.begin(), kPrompt.begin() + 7);
  Caches c(4);
  // With k equal to the sequence length, every position's logits come back instead of the last
  // alone.
  auto all = model.forward_arr_last_k(ids, ids.size(), c.kv, &c.lin, kCpu);
  ASSERT_TRUE(all.ok()) << all.error().display();
  ASSERT_EQ(all->shape(), (std::vector<int32_t>{1, 7, 320}));
  const auto got = host_floats(*all);
  const auto want = qwen3_5_reference::logits({folder}, ids);
  for (size_t t = 0; t < ids.size(); ++t) {
    SCOPED_TRACE("position " + std::to_string(t));
    // The logits lie flat, 320 per position: position 2 is the range 640 to 960.
    expect_close(std::vector<float>(got.begin() + t * 320, got.begin() + (t + 1) * 320), want[t], 2e-3f);
  }
  // Only the attention layers' caches advance; the gated-delta layers keep their states.
  EXPECT_EQ(c.kv[0].offset(), 0);
  // Layers 1 and 3 are the attention layers at interval 2, and each has taken the seven tokens.
  EXPECT_EQ(c.kv[1].offset(), 7);
  EXPECT_EQ(c.kv[3].offset(), 7);
  EXPECT_TRUE(c.lin[0].conv_state && c.lin[0].delta_state);
  EXPECT_FALSE(c.lin[1].conv_state || c.lin[1].delta_state);
  EXPECT_EQ(c.lin[2].conv_state->shape(), (std::vector<int32_t>{1, 3, 2 * 32 + 2 * 16}));
  EXPECT_EQ(c.lin[2].delta_state->shape(), (std::vector<int32_t>{1, 2, 16, 32}));

  // Without caches: the same last position, and nothing kept.
  auto uncached = model.forward_seq_with_cache(ids, nullptr, nullptr, kCpu);
  ASSERT_TRUE(uncached.ok());
  expect_close(host_floats(*uncached), want.back(), 2e-3f);
}

// A prompt in chunks of any sizes, with the same cache lists, leaves what one call leaves: the
// last logits, the convolution and recurrent states; decode steps after it equal recomputing
// the whole sequence. The chunk of 4 after 10 cached tokens attends through a [1, 1, 4, 14] mask.
TEST(Qwen3_5MoeForward, ChunkedPrefillAndDecodeEqualOneCall) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "hybrid", hybrid_recipe());
  const Qwen3_5MoeText model = load(folder);
  // Kept beyond the split loop: the decode steps below continue from this state, so nothing in
  // between may run on it.
  Caches whole(4);
  const auto one_call = logits_of(model, kPrompt, whole);
  // Each split adds up to the prompt's 14 tokens. The convolution state spans three positions, so
  // chunks of one token check that it is carried across several calls.
  const std::vector<std::vector<size_t>> splits = {{10, 4}, {3, 5, 1, 5}, {1, 1, 12}, {13, 1}};
  for (const auto& split : splits) {
    SCOPED_TRACE("chunks of " + std::to_string(split[0]) + ", " + std::to_string(split[1]) + ", ...");
    Caches c(4);
    std::vector<float> last;
    size_t at = 0;
    for (size_t n : split) {
      // Overwritten on each pass, so the final chunk's logits are what gets compared. For {3, 5,
      // 1, 5} the chunks start at 0, 3, 8 and 9.
      last = logits_of(model, std::span(kPrompt).subspan(at, n), c);
      at += n;
    }
    logit_checks::expect_close(last, one_call, 1e-4f);
    // The gated-delta layers; the attention layers leave these optionals empty, so they cannot be
    // dereferenced.
    for (size_t i : {0u, 2u}) {
      logit_checks::expect_close(host_floats(*c.lin[i].conv_state), host_floats(*whole.lin[i].conv_state), 1e-5f);
      logit_checks::expect_close(host_floats(*c.lin[i].delta_state), host_floats(*whole.lin[i].delta_state), 1e-4f);
    }
    EXPECT_EQ(c.kv[3].offset(), 14);
  }

  std::vector<uint32_t> seq = kPrompt;
  for (uint32_t next : {11u, 222u, 4u}) {
    seq.push_back(next);
    // The span is taken after push_back, which may move the vector's storage. `whole` already
    // holds 14 positions and receives one token per step, while the fresh caches recompute 15, 16
    // and then 17.
    const auto step = logits_of(model, std::span(&seq.back(), 1), whole);
    Caches fresh(4);
    logit_checks::expect_close(step, logits_of(model, seq, fresh), 1e-4f);
  }
}

TEST(Qwen3_5MoeForward, RefusesEmptyInputAndBadK) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "hybrid", hybrid_recipe());
  const Qwen3_5MoeText model = load(folder);
  Caches c(4);
  EXPECT_EQ(model.forward_seq_with_cache({}, &c.kv, &c.lin, kCpu).error().display(),
            "model: qwen3_5_moe forward: empty token list");
  EXPECT_EQ(model.embed_token_ids({}, kCpu).error().display(), "model: qwen3_5_moe embed_token_ids: empty token list");
  // The values just outside the valid range of 1 to 3 for three tokens.
  for (size_t k : {0u, 4u}) {
    EXPECT_EQ(model.forward_arr_last_k(std::span(kPrompt).first(3), k, c.kv, &c.lin, kCpu).error().display(),
              "model: forward_arr_last_k: k=" + std::to_string(k) + " out of range for seq=3");
  }
  // Refused calls must leave the caller's caches where they were, so a later valid call still
  // starts at position 0.
  EXPECT_EQ(c.kv[1].offset(), 0);
}

// Through the architecture: the forwards over caller-owned lists, the raw embedding, the head of
// normed states, and the generation loop.
TEST(Qwen3_5MoeArchitecture, ServesTheForwardsOverCallerCaches) {
  testkit::TempDir tmp;
  auto recipe = hybrid_recipe();
  // Tying lets the test recompute the head's output from the embedding table below.
  recipe.tie_word_embeddings = true;
  const auto folder = testkit::write_model_folder(tmp.path() / "tied", recipe);
  common::LogCapture logs;
  auto loaded = arch::load_model(folder.dir, true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->kind(), arch::Architecture::Kind::Qwen3_5Moe);
  EXPECT_EQ(loaded->config_summary(), "Qwen3_5MoeForConditionalGeneration layers=4 hidden=64 vocab=320 experts=4");
  EXPECT_EQ(logs.find("arch::load_model: loaded Qwen3_5Moe").size(), 1u);
  EXPECT_EQ(logs.find("arch::load_model: GDN compile-warmup complete").size(), 1u);
  EXPECT_EQ(logs.find("Qwen3_5Moe: tie_word_embeddings=true, using embed_tokens as lm_head").size(), 1u);

  const Qwen3_5MoeText model = load(folder);
  // Two sets, because each run advances its own; sharing one would make the second run continue
  // after the first.
  Caches direct(4), through(4);
  const auto want = logits_of(model, kPrompt, direct);
  auto got = loaded->forward_arr_with_cache(kPrompt, through.kv, &through.lin, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Exact equality, with no tolerance: the wrapper has to give the same numbers as the direct call
  // on the same folder and device.
  EXPECT_EQ(host_floats(*got), want);
  // Continues after the 14 prompt tokens already in `through`, asking for both positions of the
  // two-token chunk.
  auto last2 = loaded->forward_seq_last_k_with_cache(std::vector<uint32_t>{7, 8}, 2, through.kv, &through.lin, kCpu);
  ASSERT_TRUE(last2.ok());
  EXPECT_EQ(last2->shape(), (std::vector<int32_t>{1, 2, 320}));

  auto embedded = loaded->embed_tokens_raw(std::vector<uint32_t>{1, 2, 3}, kCpu);
  ASSERT_TRUE(embedded.ok());
  EXPECT_EQ(embedded->shape(), (std::vector<int32_t>{1, 3, 64}));
  // The tied head of normed states: the table's rows dotted with them.
  auto normed = loaded->apply_final_norm(*embedded, kCpu);
  ASSERT_TRUE(normed.ok());
  auto logits = loaded->logits_from_hidden(*normed, kCpu);
  ASSERT_TRUE(logits.ok());
  EXPECT_EQ(logits->shape(), (std::vector<int32_t>{1, 3, 320}));
  const auto& table = folder.find("language_model.model.embed_tokens.weight")->values;
  const auto h = host_floats(*normed), l = host_floats(*logits);
  for (size_t v : {0u, 77u, 319u}) {
    double dot = 0;
    // Checks position 1, whose state starts at 64 and whose logits start at 320. For token 77 the
    // table row starts at 77 * 64 = 4928. Tokens 0 and 319 cover the first and last rows.
    for (size_t j = 0; j < 64; ++j) dot += double(h[64 + j]) * table[v * 64 + j];
    EXPECT_NEAR(l[320 + v], dot, 1e-4);
  }

  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = 3;
  args.device = kCpu;
  auto steps = loaded->generate_greedy(args, std::nullopt);
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  EXPECT_EQ(steps->size(), 3u);
}

}  // namespace
