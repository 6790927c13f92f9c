// The Qwen3.5 hybrid generation: what each prompt-cache decision runs (forwards counted), that
// every reuse gives the tokens of a cold run, the decoding-constraint and cancel rules, the stops,
// and the cache types of the protected layers.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "common/log.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/prompt_cache/ssd_hooks.h"
#include "tessel/models/qwen3_5_moe/generate.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/allow_only.h"
#include "tessel/models/text_generation/snapshot_hydrator.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

#include "hybrid_fixture.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_5_moe;

// The family's process-wide prompt cache.
TextPromptCache& family_cache() { return prompt_cache(family::Family::Qwen3_5Moe); }
using kv_quant::KvQuant;

constexpr auto kCpu = mlx::Device::Cpu;
const KvQuant kK8V8(KvQuant::Kind::K8V8);

std::vector<uint32_t> prompt_of(size_t n, uint32_t salt) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>((i * 37 + salt * 11 + 3) % 300);
  return out;
}

std::vector<uint32_t> head(const std::vector<uint32_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

Qwen3_5MoeText load_model(const testkit::TempDir& tmp, const std::string& name, uint32_t layers = 4) {
  testkit::ModelFolderRecipe r = qwen3_5_fixture::hybrid_recipe(5);
  r.shape.num_layers = layers;
  auto model = load_from_path(testkit::write_model_folder(tmp.path() / name, r).dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// One generation through the family, the prompt chunks it forwarded counted.
struct Generation {
  std::vector<uint32_t> ids;
  std::vector<ProbeStep> steps;
  std::vector<size_t> chunks;  // length of every prompt chunk forwarded
  size_t token_steps = 0;      // one-token forwards
  std::optional<Error> error;  // the run's failure
};

struct Request {
  size_t max_tokens = 6;
  KvQuant kv = kK8V8;
  uint64_t slots = 4;
  ConstraintEngine* constraint = nullptr;
  std::vector<uint32_t> eos;
  StepCallback* on_step = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool fail_chunks = false;  // every prompt chunk fails, and so does the run
  bool spills = false;       // the snapshots go to an SSD tier
};

Generation generate(const Qwen3_5MoeText& model, const std::vector<uint32_t>& prompt, const Request& request = {},
             bool cached = true) {
  Generation run;
  TextFamily family = text_family(model, kCpu);
  family.snapshots_spill = family.snapshots_spill || request.spills;
  if (!cached) {
    family.lookup = nullptr;
    family.push_snapshot = nullptr;
  }
  auto chunk = family.forward_chunk;
  family.forward_chunk = [&run, chunk, fail = request.fail_chunks](std::span<const uint32_t> ids,
                                                                   LayerCaches& caches) -> Result<mlx::Array> {
    run.chunks.push_back(ids.size());
    if (fail) return common::fail(Error::model("chunk refused"));
    return chunk(ids, caches);
  };
  auto token = family.forward_token;
  family.forward_token = [&run, token](const mlx::Array& id, LayerCaches& caches) {
    run.token_steps += 1;
    return token(id, caches);
  };
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = request.max_tokens;
  args.device = kCpu;
  args.kv_quant = request.kv;
  args.prompt_cache_slots = request.slots;
  args.constraint = request.constraint;
  args.eos_ids = request.eos;
  args.on_step = request.on_step;
  args.cancel = request.cancel;
  args.out_ids = &run.ids;
  auto steps = run_text_generation(family, args);
  EXPECT_EQ(steps.ok(), !request.fail_chunks) << (steps.ok() ? "" : steps.error().display());
  if (steps.ok()) {
    run.steps = std::move(steps).value();
  } else {
    run.error = std::move(steps).error();
  }
  return run;
}

// The snapshot the SSD tier would rebuild for `ids`: the model's caches after them, marked
// hydrated, with no first token.
StoredPrefix stored_prefix(const Qwen3_5MoeText& model, const std::vector<uint32_t>& ids) {
  const size_t n = model.layers.size();
  LayerCaches caches{create_layer_caches(n, kK8V8, 4096, 0).value(), std::vector<kv_quant::LinearAttnCache>(n)};
  EXPECT_TRUE(model.forward_seq_with_cache(ids, &caches.kv, &caches.linear, kCpu).ok());
  for (auto& c : caches.kv) EXPECT_TRUE(c.exit_prefill(kCpu).ok());
  const uint64_t seed = family_cache().seed_for(KvQuantKey{kK8V8});
  return StoredPrefix{ids, std::move(caches.kv), std::move(caches.linear), chained_block_hashes_seeded(ids, seed)};
}

TextCacheEntry hydrated_entry(const Qwen3_5MoeText& model, const std::vector<uint32_t>& ids) {
  SnapshotHydrator<TextCacheEntry> rebuild(
      [&](std::span<const uint32_t>) { return Result<std::optional<StoredPrefix>>(stored_prefix(model, ids)); }, kK8V8,
      model_identity_key(model.model_id));
  return std::move(rebuild.hydrate(ids).value()).value();
}

size_t slots_of(const Qwen3_5MoeText& model) {
  size_t n = 0;
  family_cache().with_inner_mut([&](auto& cache) {
    for (const auto& s : cache.slots()) n += s.entry.model == model_identity_key(model.model_id);
  });
  return n;
}

// An exact hit runs no forward before its first token and replays the cold run's tokens; the
// slot serves again. A budget of one token is answered from the snapshot alone.
TEST(Qwen3_5MoeGenerate, ExactHitReplaysTheColdRunWithoutAForward) {
  common::set_min_log_level(common::LogLevel::Debug);
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "exact");
  const auto prompt = prompt_of(300, 1);
  const Generation cold = generate(model, prompt, {}, /*cached=*/false);
  ASSERT_EQ(cold.ids.size(), 6u);

  const Generation miss = generate(model, prompt);
  EXPECT_EQ(miss.chunks, (std::vector<size_t>{300}));
  EXPECT_EQ(miss.ids, cold.ids);
  EXPECT_EQ(slots_of(model), 1u);
  EXPECT_GT(last_kv_cache_bytes(family::Family::Qwen3_5Moe), 0u);

  for (int again = 0; again < 2; ++again) {
    common::LogCapture logs;
    const Generation hit = generate(model, prompt);
    EXPECT_TRUE(hit.chunks.empty());
    EXPECT_EQ(hit.token_steps, 5u);
    EXPECT_EQ(hit.ids, cold.ids);
    EXPECT_EQ(logs.find("qwen3_5moe generate_greedy: prompt cache EXACT HIT").size(), 1u);
  }
  Request one;
  one.max_tokens = 1;
  const Generation single = generate(model, prompt, one);
  EXPECT_TRUE(single.chunks.empty());
  EXPECT_EQ(single.token_steps, 0u);
  EXPECT_EQ(single.ids, head(cold.ids, 1));
}

// Where the snapshots go to disk, the prefill ends a chunk at the last block boundary before the
// prompt's last token and the snapshot keeps the recurrent states there (a block holds that
// prefix); the tokens are the cold run's. A prompt of one block or less keeps none.
TEST(Qwen3_5MoeGenerate, ASpillingPrefillKeepsTheStatesAtTheLastBlockBoundary) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "block-states");
  Request spilling;
  spilling.spills = true;
  struct Case {
    size_t prompt_len;
    std::vector<size_t> chunks;
  };
  for (const Case& c : {Case{600, {512, 88}}, Case{512, {256, 256}}, Case{256, {256}}}) {
    SCOPED_TRACE(c.prompt_len);
    const auto prompt = prompt_of(c.prompt_len, 4);
    const Generation cold = generate(model, prompt, {}, /*cached=*/false);
    const Generation run = generate(model, prompt, spilling);
    EXPECT_EQ(run.chunks, c.chunks);
    EXPECT_EQ(run.ids, cold.ids);
    const size_t kept = c.chunks.size() > 1 ? c.chunks[0] : 0;
    bool found = false;
    family_cache().with_inner_mut([&](auto& cache) {
      for (const auto& slot : cache.slots()) {
        if (slot.entry.token_ids != prompt) continue;
        found = true;
        EXPECT_EQ(slot.entry.block_state_len, kept);
        EXPECT_EQ(slot.entry.block_lin_caches.size(), kept > 0 ? slot.entry.lin_caches.size() : 0u);
        EXPECT_EQ(slot.entry.spill_blocks(), kept / 256);
      }
    });
    EXPECT_TRUE(found);
  }
}

// A request under a decoding constraint never takes a stored first token: its prompt is
// prefilled and the constraint chooses, and what it chose is not stored for others. A later
// request without one still replays the stored token.
TEST(Qwen3_5MoeGenerate, ConstraintDeclinesTheExactHit) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "constraint");
  const auto prompt = prompt_of(300, 2);
  const Generation plain = generate(model, prompt);
  ASSERT_FALSE(plain.ids.empty());

  // A schema whose first token can only be one of these; the stored token is not among them.
  std::set<uint32_t> allowed = {10, 11, 12};
  allowed.erase(plain.ids[0]);
  test_support::AllowOnly constraint(allowed);
  Request constrained;
  constrained.constraint = &constraint;
  const Generation run = generate(model, prompt, constrained);
  EXPECT_EQ(run.chunks, (std::vector<size_t>{300}));
  ASSERT_FALSE(run.ids.empty());
  EXPECT_TRUE(allowed.count(run.ids[0])) << run.ids[0];
  ASSERT_FALSE(constraint.seen.empty());
  EXPECT_EQ(constraint.seen[0], run.ids[0]);
  EXPECT_EQ(slots_of(model), 1u);

  const Generation again = generate(model, prompt);
  EXPECT_TRUE(again.chunks.empty());
  EXPECT_EQ(again.ids, plain.ids);
}

// A fake SSD tier that holds one stored prefix of one prompt.
struct OnePrefixTier final : SsdTierBackend<TextCacheEntry> {
  std::function<std::optional<StoredPrefix>(std::span<const uint32_t>)> lookup;
  std::unique_ptr<SpillSink<TextCacheEntry>> spawn_spiller(const AttachParams<KvQuantKey>&) override {
    return nullptr;
  }
  Result<std::unique_ptr<SsdHydrate<TextCacheEntry>>> open_hydrator(const AttachParams<KvQuantKey>& params) override {
    auto source = [this](std::span<const uint32_t> ids) -> Result<std::optional<StoredPrefix>> {
      return lookup ? lookup(ids) : std::nullopt;
    };
    return std::unique_ptr<SsdHydrate<TextCacheEntry>>(
        std::make_unique<SnapshotHydrator<TextCacheEntry>>(source, params.kv_quant.quant, model_key));
  }
  uint64_t model_key = 0;
};

// A RAM miss asks the SSD tier; its stored prefix of a longer prompt is admitted and only the
// tail is forwarded, giving the cold run's tokens; the full prompt's snapshot is then saved. A
// prompt equal to the stored prefix is not served from it.
TEST(Qwen3_5MoeGenerate, HydratedPrefixForwardsOnlyTheTail) {
  common::set_min_log_level(common::LogLevel::Debug);
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "hydrated");
  const auto prompt = prompt_of(300, 3);
  const Generation cold = generate(model, prompt, {}, false);

  auto tier = std::make_shared<OnePrefixTier>();
  tier->model_key = model_identity_key(model.model_id);
  const auto stored = head(prompt, 256);
  // The tier stays attached to the process-wide cache: it answers only while this test runs.
  struct Disarm {
    OnePrefixTier* tier;
    ~Disarm() { tier->lookup = nullptr; }
  } disarm{tier.get()};
  tier->lookup = [&](std::span<const uint32_t> ids) -> std::optional<StoredPrefix> {
    if (ids.size() < stored.size() || !std::equal(stored.begin(), stored.end(), ids.begin())) return std::nullopt;
    return stored_prefix(model, stored);
  };
  family_cache().attach(AttachParams<KvQuantKey>{"org/hybrid", KvQuantKey{kK8V8}, 0, false}, tier);
  const uint64_t ssd_hits = family_cache().stats() ? family_cache().stats()->ssd_hits : 0;

  common::LogCapture logs;
  const Generation tail = generate(model, prompt);
  EXPECT_EQ(tail.chunks, (std::vector<size_t>{44}));
  EXPECT_EQ(tail.ids, cold.ids);
  EXPECT_EQ(family_cache().stats()->ssd_hits, ssd_hits + 1);
  const auto hit = logs.find("qwen3_5moe: hydrated-tail hit");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(*hit[0].field("prefix_len"), "256");
  EXPECT_EQ(*hit[0].field("tail_len"), "44");
  EXPECT_EQ(logs.find("qwen3_5moe generate_greedy: hydrated-tail \xE2\x80\x94 saved full snapshot").size(), 1u);


  const Generation equal = generate(model, stored);
  EXPECT_EQ(equal.chunks, (std::vector<size_t>{256}));
}

// When the best hash match is a hydrated snapshot that is not a prefix of the prompt, the
// longest hydrated strict prefix serves, and its tail alone is forwarded.
TEST(Qwen3_5MoeGenerate, FallbackTakesTheLongestHydratedPrefix) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "fallback");
  const auto prompt = prompt_of(600, 4);
  const Generation cold = generate(model, prompt, {}, false);

  // Shares the prompt's two full blocks, then goes its own way: the best hash match.
  auto diverging = head(prompt, 512);
  for (uint32_t i = 0; i < 200; ++i) diverging.push_back((i * 13 + 7) % 290);
  family_cache().ensure(4);
  for (const auto& ids : {diverging, head(prompt, 256), head(prompt, 512)}) {
    family_cache().with_inner_mut([&](auto& cache) { ASSERT_TRUE(cache.push(hydrated_entry(model, ids))); });
  }
  const Generation run = generate(model, prompt);
  EXPECT_EQ(run.chunks, (std::vector<size_t>{88}));
  EXPECT_EQ(run.ids, cold.ids);
}

// A failing chunk of the tail after a hydrated prefix ends the run with its error, recorded as
// the hydrated tail's, and stores nothing.
TEST(Qwen3_5MoeGenerate, AFailedTailChunkEndsTheRun) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "tail-failure");
  const auto prompt = prompt_of(300, 6);
  family_cache().ensure(4);
  family_cache().with_inner_mut(
      [&](auto& cache) { ASSERT_TRUE(cache.push(hydrated_entry(model, head(prompt, 256)))); });
  common::LogCapture logs;
  Request broken;
  broken.fail_chunks = true;
  const Generation run = generate(model, prompt, broken);
  EXPECT_EQ(run.chunks, (std::vector<size_t>{44}));
  ASSERT_TRUE(run.error.has_value());
  EXPECT_NE(run.error->display().find("chunk refused"), std::string::npos) << run.error->display();
  EXPECT_TRUE(run.steps.empty());
  const auto failed =
      logs.find("qwen3_5moe generate_greedy (hydrated-tail): tail chunk failed, aborting generation");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, common::LogLevel::Error);
  EXPECT_EQ(*failed[0].field("prefix_len"), "256");
  EXPECT_EQ(*failed[0].field("tail_len"), "44");
  EXPECT_EQ(slots_of(model), 1u);
}

struct RecordingSpiller {
  std::vector<SpillJobOf<TextCacheEntry>>* jobs;
  std::string model_id() const { return "org/hybrid"; }
  uint64_t layout_key() const { return 9; }
  void try_spill(SpillJobOf<TextCacheEntry> job) { jobs->push_back(std::move(job)); }
};

// A copy carries both cache lists and every field; an evicted entry spills evaluated copies of
// both lists keyed by its last block hash, unless it has no full block, no cache type, or states
// that do not end on a block (what the tier reads back always ends on one: 512 tokens here).
TEST(Qwen3_5MoeGenerate, EntryClonesAndSpillsBothCacheLists) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "entry");
  const TextCacheEntry entry = hydrated_entry(model, prompt_of(512, 7));
  ASSERT_EQ(entry.caches.size(), 4u);
  ASSERT_EQ(entry.lin_caches.size(), 4u);
  EXPECT_GT(entry.resident_bytes(), entry.caches[1].resident_bytes() + entry.caches[3].resident_bytes());
  EXPECT_TRUE(entry.first_piece.empty());
  EXPECT_EQ(entry.first_token, 0u);

  const TextCacheEntry copy = entry.deep_clone().value();
  EXPECT_EQ(copy.token_ids, entry.token_ids);
  EXPECT_EQ(copy.hashes, entry.hashes);
  EXPECT_TRUE(copy.ssd_hydrated);
  EXPECT_EQ(copy.caches[1].offset(), 512);
  EXPECT_TRUE(copy.lin_caches[0].delta_state.has_value());
  EXPECT_EQ(copy.resident_bytes(), entry.resident_bytes());
  EXPECT_FALSE(entry.prepare_reuse(ReuseMode::CutBack, 256).ok()) << "a recurrent state is never cut back";
  const TextCacheEntry empty = TextCacheEntry{}.deep_clone().value();
  EXPECT_TRUE(empty.caches.empty() && empty.lin_caches.empty());

  std::vector<SpillJobOf<TextCacheEntry>> jobs;
  SsdSpillSink<TextCacheEntry, RecordingSpiller> sink(RecordingSpiller{&jobs});
  Slot<TextCacheEntry> slot{entry.deep_clone().value(), 1, 1};
  sink.spill(slot);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].key, entry.hashes.back());
  EXPECT_EQ(jobs[0].caches.size(), 4u);
  EXPECT_EQ(jobs[0].linear_states.size(), 4u);
  slot.entry.hashes.clear();
  sink.spill(slot);
  Slot<TextCacheEntry> untyped{entry.deep_clone().value(), 1, 2};
  untyped.entry.quant.reset();
  sink.spill(untyped);
  sink.spill(Slot<TextCacheEntry>{hydrated_entry(model, prompt_of(300, 7)), 1, 3});
  EXPECT_EQ(jobs.size(), 1u);
}

// No budget: nothing runs and the cache is not touched. An end token first: one step and the
// prefill profile. A cancel set by the caller stops after the token it was set on.
TEST(Qwen3_5MoeGenerate, StopsAndCancel) {
  testkit::TempDir tmp;
  const auto model = load_model(tmp, "stops");
  const auto prompt = prompt_of(40, 5);
  const auto before = family_cache().stats();
  Request none;
  none.max_tokens = 0;
  const Generation empty = generate(model, prompt, none);
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_TRUE(empty.chunks.empty());
  const auto after = family_cache().stats();
  ASSERT_EQ(after.has_value(), before.has_value());
  if (after) {
    EXPECT_EQ(after->hits + after->misses, before->hits + before->misses);
  }

  const Generation cold = generate(model, prompt, {}, false);
  Request eos;
  eos.eos = {cold.ids[0]};
  common::LogCapture logs;
  const Generation stopped = generate(model, prompt, eos);
  EXPECT_EQ(stopped.ids, head(cold.ids, 1));
  EXPECT_EQ(stopped.token_steps, 0u);
  const auto profile = logs.find("decode_profile (prefill-EOS)");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(*profile[0].field("n_steps"), "0");
  EXPECT_EQ(*profile[0].field("arch"), "Qwen3_5MoeForConditionalGeneration");

  std::atomic<bool> cancel{false};
  size_t emitted = 0;
  StepCallback stop_after_two = [&](const ProbeStep&) {
    if (++emitted == 2) cancel.store(true);
    return std::optional<uint32_t>();
  };
  Request cancelled;
  cancelled.on_step = &stop_after_two;
  cancelled.cancel = &cancel;
  const Generation cut = generate(model, prompt, cancelled);
  EXPECT_EQ(cut.ids, head(cold.ids, 2));
}

// Layers 0 and 1 and the last eight keep 8-bit K and V whatever the request asks; a model of
// ten layers or fewer keeps them everywhere.
TEST(Qwen3_5MoeGenerate, ProtectedLayersKeepEightBitCaches) {
  const KvQuant plain(KvQuant::Kind::None);
  for (size_t layers : {4u, 10u, 12u, 48u}) {
    SCOPED_TRACE(layers);
    const auto types = layer_cache_types(layers, plain);
    for (size_t i = 0; i < layers; ++i) {
      const bool protected_layer = layers <= 10 || i < 2 || i >= layers - 8;
      EXPECT_EQ(types[i] == plain, !protected_layer) << "layer " << i;
    }
  }

  testkit::TempDir tmp;
  const auto model = load_model(tmp, "twelve", 12);
  Request request;
  request.kv = plain;
  generate(model, prompt_of(300, 6), request);
  bool found = false;
  family_cache().with_inner_mut([&](auto& cache) {
    for (const auto& s : cache.slots()) {
      if (s.entry.model != model_identity_key(model.model_id)) continue;
      found = true;
      ASSERT_EQ(s.entry.caches.size(), 12u);
      ASSERT_EQ(s.entry.lin_caches.size(), 12u);
      for (size_t i = 0; i < 12; ++i) {
        // A type this build cannot store falls back to plain bf16.
        const KvQuant want = i == 2 || i == 3 || !kv_quant::KvCache::with_quant_max_seq(kK8V8, 16).ok() ? plain : kK8V8;
        EXPECT_TRUE(s.entry.caches[i].quant() == want) << "layer " << i;
      }
    }
  });
  EXPECT_TRUE(found);
}

}  // namespace
