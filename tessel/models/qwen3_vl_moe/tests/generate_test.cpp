// Qwen3-VL-MoE text generation: the prompt-cache decisions (exact hit without a forward, hydrated
// slot serving its whole blocks, cache-type mismatch evicting), the callback's replacement id reaching only
// the model, the token pieces, and the model through the architecture loader.

#include <gtest/gtest.h>

#include <set>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/qwen3_vl_moe/loader.h"
#include "tessel/models/test_support/allow_only.h"
#include "tessel/tokenizer/tokenizer.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

#include "fixture.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_vl_moe;
using kv_quant::KvQuant;

// The family's process-wide prompt cache.
TextPromptCache& family_cache() { return prompt_cache(family::Family::Qwen3VlMoe); }

constexpr auto kCpu = mlx::Device::Cpu;
const KvQuant kK8V8(KvQuant::Kind::K8V8);

std::vector<uint32_t> prompt_of(size_t n, uint32_t salt) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>((i * 37 + salt * 11 + 3) % 300);
  return out;
}

Qwen3VlMoeText load(const testkit::TempDir& tmp, const std::string& name) {
  auto model = load_text_from_path(testkit::write_model_folder(tmp.path() / name, qwen3_vl_fixture::recipe()).dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

struct Generation {
  std::vector<uint32_t> ids;  // the token history
  std::vector<ProbeStep> steps;
  std::vector<size_t> chunks;             // every prompt chunk forwarded
  std::vector<uint32_t> fed;              // every one-token forward's input
};

struct Request {
  size_t max_tokens = 5;
  KvQuant kv = kK8V8;
  float temperature = 0.0f;
  ConstraintEngine* constraint = nullptr;
  StepCallback* on_step = nullptr;
};

Generation generate(const Qwen3VlMoeText& model, const std::vector<uint32_t>& prompt, const Request& request = {}) {
  Generation run;
  TextFamily family = text_family(model, kCpu);
  auto chunk = family.forward_chunk;
  family.forward_chunk = [&run, chunk](std::span<const uint32_t> ids, LayerCaches& caches) {
    run.chunks.push_back(ids.size());
    return chunk(ids, caches);
  };
  auto token = family.forward_token;
  family.forward_token = [&run, token](const mlx::Array& id, LayerCaches& caches) {
    auto bytes = id.to_bytes();
    if (bytes.ok() && bytes->size() == 4) run.fed.push_back(*reinterpret_cast<const uint32_t*>(bytes->data()));
    return token(id, caches);
  };
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = request.max_tokens;
  args.device = kCpu;
  args.kv_quant = request.kv;
  args.prompt_cache_slots = 4;
  args.constraint = request.constraint;
  args.on_step = request.on_step;
  SamplingParams sampling;
  sampling.temperature = request.temperature;
  args.sampling = &sampling;
  args.out_ids = &run.ids;
  auto steps = run_text_generation(family, args);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  if (steps.ok()) run.steps = std::move(steps).value();
  return run;
}

// Replaces the stored snapshot of `prompt` by a copy that `change` altered.
template <class Change>
void restore_changed(const std::vector<uint32_t>& prompt, Change&& change) {
  family_cache().with_inner_mut([&](PromptCache<TextCacheEntry>& cache) {
    for (size_t s = 0; s < cache.slots().size(); ++s) {
      if (!std::ranges::equal(cache.slots()[s].entry.tokens(), prompt)) continue;
      TextCacheEntry copy = cache.slots()[s].entry.deep_clone().value();
      change(copy);
      cache.remove_without_spill(s);
      ASSERT_TRUE(cache.push(std::move(copy)));
      return;
    }
    FAIL() << "no stored snapshot";
  });
}

PromptCacheStats stats() { return family_cache().stats().value_or(PromptCacheStats{}); }

TEST(Qwen3VlMoeGenerate, PromptCacheDecisions) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "decisions");
  const auto prompt = prompt_of(300, 1);

  const Generation miss = generate(model, prompt);
  EXPECT_EQ(miss.chunks, (std::vector<size_t>{300}));
  ASSERT_EQ(miss.ids.size(), 5u);
  EXPECT_GT(last_kv_cache_bytes(family::Family::Qwen3VlMoe), 0u);

  // The exact hit replays the stored first token with no forward over the prompt, whatever the
  // sampling settings say.
  Request sampled;
  sampled.temperature = 1.5f;
  const Generation hit = generate(model, prompt, sampled);
  EXPECT_TRUE(hit.chunks.empty());
  ASSERT_FALSE(hit.steps.empty());
  EXPECT_EQ(hit.steps[0].token_id, miss.steps[0].token_id);
  EXPECT_EQ(hit.steps[0].piece, miss.steps[0].piece);
  const Generation greedy_hit = generate(model, prompt);
  EXPECT_EQ(greedy_hit.ids, miss.ids);

  // A decoding constraint judges the first token itself: the exact hit is declined.
  std::set<uint32_t> allowed = {10, 11, 12};
  allowed.erase(miss.ids[0]);
  test_support::AllowOnly constraint(allowed);
  Request constrained;
  constrained.constraint = &constraint;
  const Generation declined = generate(model, prompt, constrained);
  EXPECT_EQ(declined.chunks, (std::vector<size_t>{300}));
  ASSERT_FALSE(declined.ids.empty());
  EXPECT_TRUE(allowed.count(declined.ids[0]));

  // A stored entry of another cache type is evicted and the prompt prefilled again. (The cache
  // type salts the block hashes, so such an entry is found only when its hashes were made under
  // the runtime's salt: the stored entry is relabelled here.)
  restore_changed(prompt, [](TextCacheEntry& e) { e.quant = KvQuantKey{KvQuant(KvQuant::Kind::None)}; });
  const uint64_t evictions = stats().evictions;
  EXPECT_EQ(generate(model, prompt).chunks, (std::vector<size_t>{300}));
  EXPECT_EQ(stats().evictions, evictions + 1);
  EXPECT_TRUE(generate(model, prompt).chunks.empty());

  // One more token than the stored prompt is not an exact match: a full prefill.
  auto longer = prompt;
  longer.push_back(7);
  EXPECT_EQ(generate(model, longer).chunks, (std::vector<size_t>{301}));
}

// A slot the SSD tier rebuilt has no first token to replay: it serves as the prompt's prefix of
// whole blocks, and only the rest of the prompt is prefilled.
TEST(Qwen3VlMoeGenerate, AHydratedSlotServesItsWholeBlocks) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "hydrated");
  const auto prompt = prompt_of(300, 2);
  const Generation cold = generate(model, prompt);
  restore_changed(prompt, [](TextCacheEntry& e) { e.ssd_hydrated = true; });
  const Generation again = generate(model, prompt);
  EXPECT_EQ(again.chunks, (std::vector<size_t>{300 - 256}));
  EXPECT_EQ(again.ids, cold.ids);
}

// The callback's replacement reaches the model as its next input; history, stop test and
// constraint see the sampled token.
TEST(Qwen3VlMoeGenerate, ReplacementIdFeedsOnlyTheModel) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "replace");
  const auto prompt = prompt_of(40, 3);
  const Generation plain = generate(model, prompt, {});
  ASSERT_EQ(plain.ids.size(), 5u);

  constexpr uint32_t kForced = 123;
  std::set<uint32_t> all;
  for (uint32_t i = 0; i < 320; ++i) all.insert(i);
  test_support::AllowOnly constraint(all);
  size_t calls = 0;
  StepCallback replace = [&](const ProbeStep&) -> std::optional<uint32_t> {
    return ++calls == 2 ? std::optional<uint32_t>(kForced) : std::nullopt;
  };
  Request r;
  r.on_step = &replace;
  r.constraint = &constraint;
  const Generation run = generate(model, prompt, r);
  ASSERT_EQ(run.ids.size(), 5u);
  // Steps 0 and 1 are the plain run's; the model then read the replacement in place of step 1.
  EXPECT_EQ(run.ids[0], plain.ids[0]);
  EXPECT_EQ(run.ids[1], plain.ids[1]);
  ASSERT_GE(run.fed.size(), 2u);
  EXPECT_EQ(run.fed[0], plain.ids[0]);
  EXPECT_EQ(run.fed[1], kForced);
  EXPECT_EQ(std::count(run.ids.begin(), run.ids.end(), kForced), std::count(plain.ids.begin(), plain.ids.end(), kForced));
  EXPECT_EQ(constraint.seen, run.ids);

  // What follows is what the model says after the prompt, the first token and the replacement.
  auto forced_prompt = prompt;
  forced_prompt.insert(forced_prompt.end(), {plain.ids[0], kForced});
  Request one;
  one.max_tokens = 1;
  EXPECT_EQ(generate(model, forced_prompt, one).ids[0], run.ids[2]);
}

TEST(Qwen3VlMoeGenerate, BudgetsAndPieces) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "budget");
  const auto before = stats();
  Request none;
  none.max_tokens = 0;
  EXPECT_TRUE(generate(model, {}, none).steps.empty());
  EXPECT_EQ(stats().misses, before.misses);
  Request one;
  one.max_tokens = 1;
  const Generation single = generate(model, prompt_of(20, 4), one);
  EXPECT_EQ(single.steps.size(), 1u);
  EXPECT_TRUE(single.fed.empty());
  EXPECT_EQ(piece_for(999, nullptr), "");
  auto tok = tokenizer::Tokenizer::from_json_text(
      R"({"added_tokens": [{"id": 2, "content": "<|x|>", "special": true}],
          "model": {"type": "BPE", "vocab": {"\u2581Hello": 0, "a\u2581b\u2581": 1}, "merges": []}})");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(piece_for(0, tok->get()), " Hello");
  EXPECT_EQ(piece_for(1, tok->get()), "a b ");
  EXPECT_EQ(piece_for(2, tok->get()), "<|x|>");
  EXPECT_EQ(piece_for(9, tok->get()), "");
}

TEST(Qwen3VlMoeGenerate, LoadsThroughTheArchitecture) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "arch", qwen3_vl_fixture::recipe());
  auto loaded = arch::load_model(folder.dir, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->kind(), arch::Architecture::Kind::Qwen3VlMoe);
  EXPECT_EQ(loaded->config_summary(), "Qwen3VLMoeForConditionalGeneration layers=2 hidden=64 vocab=320 experts=4");
  GenerateArgs args;
  const auto prompt = prompt_of(12, 5);
  args.prompt = prompt;
  args.max_tokens = 3;
  args.device = kCpu;
  auto steps = loaded->generate_greedy(args, std::nullopt);
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  EXPECT_EQ(steps->size(), 3u);
  EXPECT_GT(loaded->kv_cache_bytes(), 0u);
}

}  // namespace
