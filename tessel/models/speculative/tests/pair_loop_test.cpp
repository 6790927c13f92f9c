// The two-model loop against the verifier's own greedy decoding, its edge cases, its rollback
// over hybrid and sliding-window verifiers, and the distribution of stochastic acceptance.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/sampler/sampler.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/models/speculative/draft_kind.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"
#include "testkit/all_close.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "fixtures.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::speculative;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
const kv_quant::KvQuant kBf16(kv_quant::KvQuant::Kind::None);

// Four hybrid layers, every second full attention, so a gated-delta layer follows an attention
// layer; f32 weights, untied head.
testkit::ModelFolderRecipe hybrid(uint64_t seed, uint32_t layers = 4) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = layers;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

std::shared_ptr<const arch::Architecture> load(const std::filesystem::path& dir, const testkit::ModelFolderRecipe& r) {
  testkit::write_model_folder(dir, r);
  auto model = arch::load_model(dir, false);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::make_shared<const arch::Architecture>(std::move(model).value());
}

using speculative_fixture::ids_of;
using speculative_fixture::plain_greedy;

SpecRequest request(std::span<const uint32_t> prompt, size_t n, size_t k = 4) {
  SpecRequest r;
  r.prompt = prompt;
  r.max_tokens = n;
  r.k = k;
  r.kv_quant = kBf16;
  return r;
}

const std::vector<uint32_t> kPrompt = {5, 17, 200, 42, 9, 128, 77, 3, 250, 31, 64, 11};

using speculative_fixture::gemma4_recipe;

// A plain-attention verifier (Qwen2, Qwen3) of three layers, f32 weights, untied head.
testkit::ModelFolderRecipe plain_attention(testkit::ModelFamily family, uint64_t seed) {
  testkit::ModelFolderRecipe r;
  r.family = family;
  r.shape.num_layers = 3;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

// A verifier family: how a folder of the recipe loads.
struct Pairing {
  const char* name;
  std::function<testkit::ModelFolderRecipe(uint64_t)> family;
  std::function<std::shared_ptr<const arch::Architecture>(const std::filesystem::path&,
                                                          const testkit::ModelFolderRecipe&)>
      load;
};

}  // namespace

TEST(DraftKind, DisplaysAndParsesItsThreeKinds) {
  for (auto [kind, text] : {std::pair{DraftKind::Mtp, "mtp"}, std::pair{DraftKind::DFlash, "dflash"},
                            std::pair{DraftKind::Eagle3, "eagle3"}}) {
    EXPECT_EQ(display(kind), text);
    EXPECT_EQ(parse_draft_kind(text), kind);
  }
  EXPECT_FALSE(parse_draft_kind("MTP"));
  EXPECT_EQ(debug(DraftKind::Eagle3), "Some(eagle3)");
  EXPECT_EQ(debug(std::nullopt), "None");
}

// Whatever the draft proposes, greedy speculative output equals the verifier's greedy output
// token for token: with the verifier as its own draft (every draft accepted, two pending draft
// tokens each round), an unrelated model (rejections at the first draft), and a draft holding
// the verifier's weights in bf16 (mixed).
TEST(SpeculativePair, GreedyOutputEqualsPlainGreedyForEveryDraft) {
  testkit::TempDir tmp;
  const std::vector<Pairing> pairings = {
      {"hybrid", [](uint64_t s) { return hybrid(s); }, load},
      {"gemma4", gemma4_recipe,
       [](const std::filesystem::path& dir, const testkit::ModelFolderRecipe& r) {
         return speculative_fixture::load_lively_gemma4(dir, r);
       }},
      {"qwen2", [](uint64_t s) { return plain_attention(testkit::ModelFamily::Qwen2, s); }, load},
      {"qwen3", [](uint64_t s) { return plain_attention(testkit::ModelFamily::Qwen3, s); }, load},
  };
  for (const Pairing& p : pairings) {
    SCOPED_TRACE(p.name);
    const auto verifier = p.load(tmp.path() / p.name / "v", p.family(3));
    const auto unrelated = p.load(tmp.path() / p.name / "u", p.family(11));
    const std::string name = p.name;
    auto near_recipe = p.family(3);
    near_recipe.dtype = testkit::WeightDtype::BF16;
    const auto near = name == "hybrid"   ? speculative_fixture::load_perturbed_hybrid(tmp.path() / p.name / "n", hybrid(3), 0.5f)
                      : name == "gemma4" ? speculative_fixture::load_lively_gemma4(tmp.path() / p.name / "n", p.family(3), 4.0f)
                                         : load(tmp.path() / p.name / "n", near_recipe);
    const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 14);
    ASSERT_EQ(expected.size(), 14u);
    for (const auto& [label, draft] : {std::pair{"self", verifier}, std::pair{"unrelated", unrelated},
                                       std::pair{"near", near}}) {
      SCOPED_TRACE(label);
      for (size_t k : {size_t{1}, size_t{3}, size_t{4}}) {
        SpeculativeDispatcher pair(verifier, draft, kCpu);
        auto steps = pair.spec_generate_greedy(request(kPrompt, 14, k));
        ASSERT_TRUE(steps.ok()) << steps.error().display();
        EXPECT_EQ(ids_of(*steps), expected) << "k=" << k;
      }
    }
  }
}

// The budget is exact even inside a round, and an end-of-sequence id inside an accepted prefix
// ends the generation right after it.
TEST(SpeculativePair, StopsAtTheBudgetAndAtAnEndOfSequenceId) {
  testkit::TempDir tmp;
  const auto verifier = load(tmp.path() / "v", hybrid(3));
  const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 9);
  SpeculativeDispatcher pair(verifier, verifier, kCpu);
  for (size_t budget : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{9}}) {
    auto steps = pair.spec_generate_greedy(request(kPrompt, budget, 4));
    ASSERT_TRUE(steps.ok()) << steps.error().display();
    EXPECT_EQ(ids_of(*steps), std::vector<uint32_t>(expected.begin(), expected.begin() + budget)) << budget;
  }
  // The third token as end-of-sequence id: the first round accepts it among its drafts.
  const std::vector<uint32_t> eos = {expected[2]};
  size_t calls = 0;
  StepCallback count = [&](const ProbeStep&) -> std::optional<uint32_t> {
    ++calls;
    return std::nullopt;
  };
  SpecRequest r = request(kPrompt, 9, 4);
  r.eos_ids = eos;
  r.on_step = &count;
  auto steps = pair.spec_generate_greedy(r);
  ASSERT_TRUE(steps.ok());
  const size_t first_eos = std::find(expected.begin(), expected.end(), expected[2]) - expected.begin();
  EXPECT_EQ(ids_of(*steps), std::vector<uint32_t>(expected.begin(), expected.begin() + first_eos + 1));
  EXPECT_EQ(calls, steps->size());
  EXPECT_EQ((*steps)[0].piece, "<unk:" + std::to_string(expected[0]) + ">");
}

// The rounds as the loop reports them: how much it drafted and accepted, and where it cut both
// models' caches.
struct RoundRecord {
  int64_t accept, num_draft, v_start, v_before, v_target, d_start, d_before, d_target;
};

std::vector<RoundRecord> rounds_of(const common::LogCapture& logs) {
  std::vector<RoundRecord> out;
  for (const auto& e : logs.find("spec round (cached)")) {
    auto f = [&](const char* name) { return std::stoll(*e.field(name)); };
    out.push_back({f("accept"), f("num_draft"), f("v_round_start"), f("v_offset_before"), f("v_target"),
                   f("d_round_start"), f("d_offset_before"), f("d_target")});
  }
  return out;
}

// A draft that always agrees: every round accepts all n drafts, cuts nothing, and leaves the
// draft two tokens behind; n shrinks to what the budget leaves. A draft that never agrees: the
// verifier keeps its pending token alone, the draft only what it processed before its first
// draft.
TEST(SpeculativePair, RoundsAcceptAndCutExactly) {
  testkit::TempDir tmp;
  const auto verifier = load(tmp.path() / "v", hybrid(3));
  const auto unrelated = load(tmp.path() / "u", hybrid(11));
  const int64_t head = static_cast<int64_t>(kPrompt.size()) - 1;
  {
    common::LogCapture logs;
    SpeculativeDispatcher pair(verifier, verifier, kCpu);
    ASSERT_TRUE(pair.spec_generate_greedy(request(kPrompt, 8, 4)).ok());
    const auto rounds = rounds_of(logs);
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0].num_draft, 4);
    EXPECT_EQ(rounds[1].num_draft, 3);  // 5 emitted, 3 left
    for (const auto& r : rounds) {
      EXPECT_EQ(r.accept, r.num_draft);
      EXPECT_EQ(r.v_before, r.v_start + r.num_draft + 1);
      EXPECT_EQ(r.v_target, r.v_before);
      EXPECT_EQ(r.d_target, r.d_before);
    }
    EXPECT_EQ(rounds[0].v_start, head);
    EXPECT_EQ(rounds[1].v_start, head + 5);
    EXPECT_EQ(rounds[1].d_start, head + 4);  // the last draft and the bonus token are pending
  }
  {
    common::LogCapture logs;
    SpeculativeDispatcher pair(verifier, unrelated, kCpu);
    ASSERT_TRUE(pair.spec_generate_greedy(request(kPrompt, 5, 4)).ok());
    const auto rounds = rounds_of(logs);
    ASSERT_EQ(rounds.size(), 5u);
    for (size_t i = 0; i < rounds.size(); ++i) {
      const auto& r = rounds[i];
      EXPECT_EQ(r.accept, 0);
      EXPECT_EQ(r.num_draft, std::min<int64_t>(4, 5 - static_cast<int64_t>(i)));
      EXPECT_EQ(r.v_start, head + static_cast<int64_t>(i));
      EXPECT_EQ(r.v_target, r.v_start + 1);
      EXPECT_EQ(r.d_before, r.d_start + r.num_draft);  // the pending token and n - 1 drafts
      EXPECT_EQ(r.d_target, r.d_start + 1);
    }
  }
}

// The engine's automatic cache types quantize K and V; rounds then cut codec stores back.
TEST(SpeculativePair, RunsOverQuantizedCaches) {
  testkit::TempDir tmp;
  const auto hybrid_model = load(tmp.path() / "h", hybrid(3));
  const auto gemma = speculative_fixture::load_lively_gemma4(tmp.path() / "g", gemma4_recipe(3));
  const auto gemma_draft = speculative_fixture::load_lively_gemma4(tmp.path() / "gd", gemma4_recipe(3), 4.0f);
  for (const auto& quant : {kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V4), kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8)}) {
    for (const auto& [verifier, draft] : {std::pair{hybrid_model, hybrid_model}, std::pair{gemma, gemma_draft}}) {
      SpeculativeDispatcher pair(verifier, draft, kCpu);
      SpecRequest r = request(kPrompt, 12, 4);
      r.kv_quant = quant;
      auto steps = pair.spec_generate_greedy(r);
      ASSERT_TRUE(steps.ok()) << quant.fmt() << ": " << steps.error().display();
      EXPECT_EQ(steps->size(), 12u);
    }
  }
}

TEST(SpeculativePair, RefusesBadRequestsInOrder) {
  testkit::TempDir tmp;
  const auto verifier = load(tmp.path() / "v", hybrid(3, 2));
  SpeculativeDispatcher pair(verifier, verifier, kCpu);
  const std::vector<uint32_t> one = {7};
  struct Case {
    std::vector<uint32_t> prompt;
    size_t max_tokens;
    size_t k;
    float temperature;
    std::string error;  // empty: an empty list
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, 0.0f, "model: spec_generate_greedy: k must be >= 1"},
      {{}, 0, 4, 0.0f, ""},
      {{}, 3, 4, 0.0f, "model: spec_generate_greedy: empty prompt_ids"},
      {one, 3, 4, 0.0f, "model: spec_generate_greedy_cached: prompt must have \xE2\x89\xA5" "2 tokens"},
      {one, 3, 4, 0.7f, "model: spec_generate_stochastic_cached: prompt must have \xE2\x89\xA5" "2 tokens"},
  };
  for (const Case& c : cases) {
    SpecRequest r = request(c.prompt, c.max_tokens, c.k);
    r.sampling.temperature = c.temperature;
    auto steps = pair.spec_generate_greedy(r);
    if (c.error.empty()) {
      ASSERT_TRUE(steps.ok());
      EXPECT_TRUE(steps->empty());
    } else {
      ASSERT_FALSE(steps.ok());
      EXPECT_EQ(steps.error().display(), c.error);
    }
  }
}

TEST(SpeculativePair, LoadRefusesAVocabularyMismatch) {
  testkit::TempDir tmp;
  auto small = hybrid(3, 2);
  small.shape.vocab_size = 256;
  testkit::write_model_folder(tmp.path() / "v", hybrid(3, 2));
  testkit::write_model_folder(tmp.path() / "d", small);
  auto pair = SpeculativeDispatcher::load_speculative(tmp.path() / "v", tmp.path() / "d", kCpu);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().display(), "model: speculative: vocab mismatch \xE2\x80\x94 verifier=320 draft=256");
  auto same = SpeculativeDispatcher::load_speculative(tmp.path() / "v", tmp.path() / "v", kCpu);
  ASSERT_TRUE(same.ok()) << same.error().display();
  auto alone = SpeculativeDispatcher::load_verifier(tmp.path() / "v", kCpu);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(&(*alone)->verifier(), &(*alone)->draft());
}

// A target whose family has no several-row verify pass is refused when the pair loads, with the
// families that have one.
TEST(SpeculativePair, LoadRefusesATargetWithoutAVerifyPass) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe laguna;
  laguna.family = testkit::ModelFamily::Laguna;
  testkit::write_model_folder(tmp.path() / "v", laguna);
  testkit::write_model_folder(tmp.path() / "d", plain_attention(testkit::ModelFamily::Qwen3, 2));
  auto pair = SpeculativeDispatcher::load_speculative(tmp.path() / "v", tmp.path() / "d", kCpu);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().display(),
            "model: speculative: --draft-model needs a target whose family has a several-row verify pass; Laguna (" +
                (tmp.path() / "v").string() + ") has none (served: Gemma4, Qwen2, Qwen3, Qwen3_5Moe)");
  auto drafted = SpeculativeDispatcher::load_speculative(tmp.path() / "d", tmp.path() / "v", kCpu);
  ASSERT_FALSE(drafted.ok());
  EXPECT_EQ(drafted.error().display(), "model: speculative: the draft model's family Laguna (" +
                                           (tmp.path() / "v").string() +
                                           ") cannot run over the pairing's caches (served: Gemma4, Qwen2, Qwen3, "
                                           "Qwen3_5Moe)");
}

// Cutting a round back: the hybrid's KV caches and linear states after a rollback equal those of
// a run that only ever saw the kept tokens.
TEST(SpeculativeRollback, HybridRollbackMatchesARunOverTheKeptTokens) {
  testkit::TempDir tmp;
  const auto model = load(tmp.path() / "v", hybrid(3));
  auto rolled = make_model_caches(*model, kBf16, 256).value();
  auto direct = make_model_caches(*model, kBf16, 256).value();
  const std::vector<uint32_t> head(kPrompt.begin(), kPrompt.begin() + 6);
  const std::vector<uint32_t> round(kPrompt.begin() + 6, kPrompt.end());
  ASSERT_TRUE(prefill_chunked(*model, head, rolled.kv, rolled.lin_ptr(), kCpu).ok());
  ASSERT_TRUE(prefill_chunked(*model, head, direct.kv, direct.lin_ptr(), kCpu).ok());
  EXPECT_EQ(held_tokens(rolled.kv), 6);
  EXPECT_EQ(rolled.kv[0].offset(), 0);  // a gated-delta layer's cache stays empty

  auto snapshot = snapshot_lin(rolled.lin_ptr()).value();
  ASSERT_TRUE(model->forward_seq_last_k_with_cache(round, round.size(), rolled.kv, rolled.lin_ptr(), kCpu).ok());
  ASSERT_TRUE(restore_and_replay_lin(*model, rolled.kv, rolled.lin_ptr(), std::move(snapshot), round, 2, kCpu).ok());
  EXPECT_EQ(held_tokens(rolled.kv), 8);
  ASSERT_TRUE(
      model->forward_seq_last_k_with_cache(std::span(round).first(2), 1, direct.kv, direct.lin_ptr(), kCpu).ok());

  // The next step's logits agree.
  const std::vector<uint32_t> next = {99};
  auto a = model->forward_arr_with_cache(next, rolled.kv, rolled.lin_ptr(), kCpu).value();
  auto b = model->forward_arr_with_cache(next, direct.kv, direct.lin_ptr(), kCpu).value();
  EXPECT_EQ(argmax_ids(a, kCpu).value(), argmax_ids(b, kCpu).value());
  const auto pa = sampling_distribution(a.reshape({1, 320}, kCpu).value(), SamplingParams{{}, 1.0f}, std::nullopt, {}, {}).value();
  const auto pb = sampling_distribution(b.reshape({1, 320}, kCpu).value(), SamplingParams{{}, 1.0f}, std::nullopt, {}, {}).value();
  ASSERT_TRUE(testkit::all_close(pa, pb, {.absolute = 1e-5f}));
}

// Stochastic acceptance: one seed always draws the same tokens and no seed means 42919.
TEST(SpeculativeStochastic, SeedDeterminesTheTokens) {
  testkit::TempDir tmp;
  const auto verifier = load(tmp.path() / "v", hybrid(3));
  const auto draft = load(tmp.path() / "d", hybrid(11, 2));
  SpeculativeDispatcher pair(verifier, draft, kCpu);
  auto run = [&](std::optional<uint64_t> seed) {
    SpecRequest r = request(kPrompt, 10, 3);
    r.sampling.temperature = 1.0f;
    r.sampling.seed = seed;
    auto steps = pair.spec_generate_greedy(r);
    EXPECT_TRUE(steps.ok()) << steps.error().display();
    return steps.ok() ? ids_of(*steps) : std::vector<uint32_t>{};
  };
  const auto first = run(7);
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(run(7), first);
  EXPECT_EQ(run(std::nullopt), run(Pcg32::kDefaultSeed));
  EXPECT_NE(run(8), first);
}

// Over many seeds, the first emitted token follows the verifier's own sampling distribution,
// though the draft proposes from another one.
TEST(SpeculativeStochastic, EmittedTokensFollowTheVerifiersDistribution) {
  testkit::TempDir tmp;
  auto small = [](uint64_t seed) {
    auto r = hybrid(seed, 2);
    r.shape.vocab_size = 6;
    return r;
  };
  const auto verifier = load(tmp.path() / "v", small(3));
  const auto draft = load(tmp.path() / "d", small(11));
  const std::vector<uint32_t> prompt = {1, 4, 2};
  SamplingParams sampling;
  sampling.temperature = 1.0f;

  auto caches = make_model_caches(*verifier, kBf16, 64).value();
  auto logits = verifier->forward_arr_with_cache(prompt, caches.kv, caches.lin_ptr(), kCpu).value();
  const auto p = sampling_distribution(logits.reshape({1, 6}, kCpu).value(), sampling, std::nullopt, {}, {}).value();
  SpeculativeDispatcher pair(verifier, draft, kCpu);
  constexpr int kRuns = 3000;
  std::vector<int> counts(6, 0);
  for (int seed = 0; seed < kRuns; ++seed) {
    SpecRequest r = request(prompt, 1, 2);
    r.sampling = sampling;
    r.sampling.seed = static_cast<uint64_t>(seed);
    auto steps = pair.spec_generate_greedy(r);
    ASSERT_TRUE(steps.ok());
    ASSERT_EQ(steps->size(), 1u);
    ++counts.at((*steps)[0].token_id);
  }
  double chi2 = 0.0;
  for (size_t i = 0; i < 6; ++i) {
    const double expected = p[i] * kRuns;
    if (expected < 1e-9) {
      EXPECT_EQ(counts[i], 0);
      continue;
    }
    chi2 += (counts[i] - expected) * (counts[i] - expected) / expected;
  }
  // Five degrees of freedom: 20.5 leaves a one-in-a-thousand chance of a false alarm.
  EXPECT_LT(chi2, 20.5);
}
