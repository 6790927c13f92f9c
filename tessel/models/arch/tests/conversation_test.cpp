// A six-turn chat through each text family's prompt cache, as a chat client sends it: every turn
// is the last one's prompt, the answer it got and a new user message. Where the family reuses a
// prefix, each turn prefills only what is new, and answers with the tokens and log-probabilities
// of the prompt's own fresh prefill (a model of the same weights in another folder, so that no
// snapshot is shared); a new chat with the same system prompt resumes from that prompt. The cache
// keeps one snapshot of the chat, not one per turn.
//
// A process of its own: the statistics are the family's for the whole process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/family/family.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

constexpr size_t kTurns = 6;
constexpr size_t kAnswer = 6;  // tokens generated per turn
// The user's message of each turn. Turn 4 adds fewer tokens than a prefill chunk may have; turn
// 6's prompt ends 2 tokens past a block boundary, so its fresh prefill ends on a short chunk.
constexpr size_t kUserLengths[kTurns] = {20, 40, 40, 4, 40, 40};
// Room for every fresh prefill's snapshot too, so that none is evicted for count.
constexpr uint64_t kSlots = 256;

struct Family {
  testkit::ModelFamily folder;
  const char* arch;
  // Sliding-window layers kept as rings: once a prompt fills them, its snapshot serves only
  // prompts that begin with all of it, and does not take the place of the one before.
  bool windowed;
  // Widths of 32 (experts, per-layer inputs), which groups of 64 do not tile.
  bool narrow = false;
  // Routed experts: a prefill resumes only where a chunk of this length ends.
  size_t chunk = 1;
};

// Two shapes: the default one (head size 16, which no codec's groups tile, so the caches keep
// bf16; Gemma's sliding windows of 8 keep full rings), and heads of 64 under 4-bit weights in
// groups of 64 (whose prefill products take 8-bit activations), where k8v8 stores codes and the
// windows of 512 fill in the last turn.
constexpr uint32_t kWideWindow = 512;

testkit::ModelFolderRecipe recipe_of(const Family& f, bool wide) {
  testkit::ModelFolderRecipe r;
  r.family = f.folder;
  if (!wide) return r;
  r.shape.hidden_size = 128;
  r.shape.num_heads = 2;
  r.shape.num_kv_heads = 2;
  r.shape.head_dim = 64;
  r.shape.sliding_window = kWideWindow;
  r.quant = testkit::AffineSettings{4, f.narrow ? 32u : 64u};
  r.qwen3_vl_moe.mrope_section = {16, 8, 8};  // half the head size
  r.gemma4.global_head_dim = 64;
  r.gemma4.num_global_kv_heads = 2;
  return r;
}

struct Turn {
  std::vector<uint32_t> ids;
  std::vector<std::vector<std::pair<uint32_t, float>>> tops;  // per step that has them
  float first_max_abs = 0;
  std::string cache_path;
  uint64_t reused = 0;
};

Turn generate(const Architecture& model, const std::vector<uint32_t>& prompt, size_t answer = kAnswer) {
  common::LogCapture logs;
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = answer;
  args.device = mlx::Device::Cpu;
  args.prompt_cache_slots = kSlots;
  SamplingParams sampling;
  sampling.top_logprobs = 5;
  args.sampling = &sampling;
  Turn t;
  args.out_ids = &t.ids;
  auto steps = model.generate_greedy(args, std::nullopt);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  if (!steps.ok()) return t;
  for (const auto& s : *steps)
    if (s.logprobs) t.tops.push_back(s.logprobs->top);
  if (!steps->empty()) t.first_max_abs = steps->front().max_abs_logit;
  const auto lookups = logs.find("prompt cache lookup");
  EXPECT_EQ(lookups.size(), 1u) << "one lookup record per request";
  const auto profiles = logs.find("decode_profile");
  EXPECT_EQ(profiles.size(), 1u);
  if (lookups.size() == 1 && profiles.size() == 1) {
    t.cache_path = *lookups[0].field("cache_path");
    t.reused = std::stoull(*lookups[0].field("reused_len"));
    EXPECT_EQ(*profiles[0].field("reused_len"), *lookups[0].field("reused_len")) << "the two records agree";
  }
  return t;
}

// The same tokens, largest first logit and top-5 log-probabilities, to the bit; NaN fails.
void expect_same_bits(const Turn& got, const Turn& want, size_t answer = kAnswer) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_FALSE(std::isnan(want.first_max_abs));
  EXPECT_EQ(got.first_max_abs, want.first_max_abs);
  ASSERT_EQ(want.tops.size(), answer) << "every step records its log-probabilities";
  ASSERT_EQ(got.tops.size(), want.tops.size());
  for (size_t s = 0; s < want.tops.size(); ++s) {
    ASSERT_EQ(got.tops[s].size(), want.tops[s].size()) << "step " << s;
    for (size_t i = 0; i < want.tops[s].size(); ++i) {
      EXPECT_EQ(got.tops[s][i].first, want.tops[s][i].first) << "step " << s << ", " << i;
      EXPECT_FALSE(std::isnan(want.tops[s][i].second));
      EXPECT_EQ(got.tops[s][i].second, want.tops[s][i].second) << "step " << s << ", " << i;
    }
  }
}

// The same tokens, and the largest first logit and the top-5 log-probabilities within `tolerance`
// (an entry that only one side's top 5 holds is not compared); NaN fails.
void expect_close(const Turn& got, const Turn& want, size_t answer, float tolerance) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_NEAR(got.first_max_abs, want.first_max_abs, tolerance);
  EXPECT_EQ(want.tops.size(), answer) << "every step records its log-probabilities";
  for (size_t s = 0; s < std::min(got.tops.size(), want.tops.size()); ++s) {
    for (const auto& [id, logprob] : want.tops[s]) {
      const auto it = std::find_if(got.tops[s].begin(), got.tops[s].end(), [id = id](const auto& e) { return e.first == id; });
      if (it == got.tops[s].end()) continue;
      EXPECT_NEAR(it->second, logprob, tolerance) << "step " << s << ", token " << id;
    }
  }
}

std::vector<uint32_t> ids_from(uint32_t base, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

void append(std::vector<uint32_t>& to, const std::vector<uint32_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Models of one recipe's weights, each in a folder of its own: one model's snapshots never serve
// another, so a model loaded for one prompt gives that prompt's fresh prefill.
class Models {
 public:
  explicit Models(testkit::ModelFolderRecipe recipe) : recipe_(std::move(recipe)) {}

  Result<Architecture> load() {
    const auto name = "model" + std::to_string(folders_++);
    return load_model(testkit::write_model_folder(tmp_.path() / name, recipe_).dir, false);
  }

  // The prompt's fresh prefill, and (when asked) the bytes its one snapshot holds.
  Turn fresh(const std::vector<uint32_t>& prompt, uint64_t* snapshot_bytes = nullptr, size_t answer = kAnswer) {
    auto cold = load();
    EXPECT_TRUE(cold.ok()) << cold.error().display();
    if (!cold.ok()) return Turn{};
    const uint64_t before = cold->cache_stats().value_or(PromptCacheStats{}).bytes;
    Turn t = generate(*cold, prompt, answer);
    if (snapshot_bytes) *snapshot_bytes = cold->cache_stats().value_or(PromptCacheStats{}).bytes - before;
    return t;
  }

 private:
  testkit::TempDir tmp_;
  testkit::ModelFolderRecipe recipe_;
  int folders_ = 0;
};

bool reuses_prefixes(const Family& f) {
  return family::find(f.arch)->name->reuse->policy == family::ReusePolicy::Partial;
}

class Conversation : public ::testing::TestWithParam<Family> {};

TEST_P(Conversation, EachTurnPrefillsOnlyWhatIsNew) {
  const Family& f = GetParam();
  const bool reuses = reuses_prefixes(f);
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "heads of 64, 4-bit weights" : "default shape");
    Models models(recipe_of(f, wide));
    auto warm_loaded = models.load();
    ASSERT_TRUE(warm_loaded.ok()) << warm_loaded.error().display();
    const Architecture& warm = *warm_loaded;

    const std::vector<uint32_t> system = ids_from(3, 300);
    std::vector<uint32_t> prompt = system;
    append(prompt, ids_from(101, kUserLengths[0]));
    std::vector<size_t> lengths;  // of each turn's prompt
    for (size_t turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      const auto before = warm.cache_stats().value_or(PromptCacheStats{});
      const Turn got = generate(warm, prompt);
      const auto stats = warm.cache_stats().value();
      const Turn want = models.fresh(prompt);
      EXPECT_EQ(want.cache_path, "miss");
      expect_same_bits(got, want);
      // The turn before's prompt is reused whole, unless what is new makes a chunk of fewer rows
      // than the prefill kernels take: its snapshot is then cut back to make one, or, when its
      // rings are full, the one before serves whole. Routed experts resume where a chunk ends.
      const size_t n = prompt.size(), window = wide ? kWideWindow : 8u;
      const size_t last_prompt = turn > 1 ? lengths[turn - 2] : 0, cut = n - kMinPrefillRows;
      size_t reused = 0;
      if (turn == 1 || !reuses) reused = 0;
      else if (f.chunk > 1) reused = std::min(last_prompt, n - 1) / f.chunk * f.chunk;
      else if (last_prompt <= cut) reused = last_prompt;
      else if (!f.windowed || last_prompt < window) reused = cut;
      else reused = lengths[turn - 3];
      lengths.push_back(n);
      EXPECT_EQ(got.reused, reused);
      EXPECT_EQ(got.cache_path, reused > 0 ? "prefix" : "miss");
      // One snapshot of the chat: each turn's takes the place of the one before, and the cache
      // stays under its cap.
      const bool rings_full = f.windowed && n >= window;
      EXPECT_EQ(stats.evictions - before.evictions, turn == 1 || (reuses && rings_full) ? 0 : 1);
      EXPECT_LE(stats.bytes, stats.max_bytes);
      const bool hit = reused > 0;
      EXPECT_EQ(stats.hits - before.hits, hit ? 1 : 0);
      EXPECT_EQ(stats.misses - before.misses, hit ? 0 : 1);
      EXPECT_EQ(stats.partial_hits - before.partial_hits, hit ? 1 : 0);
      EXPECT_EQ(stats.block_hits - before.block_hits, got.reused / kBlockTokens);
      append(prompt, got.ids);
      if (turn < kTurns) append(prompt, ids_from(200 + static_cast<uint32_t>(turn), kUserLengths[turn]));
    }
    // A new chat with the same system prompt resumes from the system prompt: from the chat's
    // snapshot cut back there, or, once that one's rings are full, from the last one that can be
    // (none in windows of 8).
    std::vector<uint32_t> other = system;
    append(other, ids_from(250, 30));
    const Turn got = generate(warm, other);
    expect_same_bits(got, models.fresh(other));
    EXPECT_EQ(got.reused, reuses && (!f.windowed || wide) ? system.size() / f.chunk * f.chunk : 0);
  }
}

// A chat client that puts a context block just before the last user message: each turn's prompt
// parts from the one before where that block began, a little before its end. The turn resumes
// from the last snapshot cut back there, and its own snapshot takes that one's place, so the chat
// holds one snapshot, the size of a fresh prefill's of the same prompt, however many turns it
// runs; a snapshot whose rings are full cannot be cut back and takes no one's place.
TEST_P(Conversation, ATurnThatPartsBeforeTheEndTakesThePlaceOfTheOneItResumed) {
  const Family& f = GetParam();
  const bool reuses = reuses_prefixes(f);
  constexpr size_t kContext = 24, kUser = 20;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "heads of 64, 4-bit weights" : "default shape");
    Models models(recipe_of(f, wide));
    auto warm_loaded = models.load();
    ASSERT_TRUE(warm_loaded.ok()) << warm_loaded.error().display();
    const Architecture& warm = *warm_loaded;
    uint64_t others_bytes = warm.cache_stats().value_or(PromptCacheStats{}).bytes;  // not the chat's

    std::vector<uint32_t> history = ids_from(3, 300);  // the system prompt, then each turn's exchange
    std::vector<uint32_t> last_prompt;
    for (size_t turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      const auto user = ids_from(101 + 10 * static_cast<uint32_t>(turn), kUser);
      std::vector<uint32_t> prompt = history;
      append(prompt, ids_from(17 + 10 * static_cast<uint32_t>(turn), kContext));
      append(prompt, user);
      const size_t n = prompt.size(), window = wide ? kWideWindow : 8u;
      ASSERT_LT(n, kWideWindow) << "the wide shape's rings never fill";
      const size_t common = static_cast<size_t>(
          std::mismatch(prompt.begin(), prompt.end(), last_prompt.begin(), last_prompt.end()).first - prompt.begin());
      ASSERT_LT(common, last_prompt.size() + (turn == 1 ? 1 : 0)) << "the prompts part before the last one's end";

      const auto before = warm.cache_stats().value_or(PromptCacheStats{});
      const Turn got = generate(warm, prompt);
      const auto stats = warm.cache_stats().value();
      const uint64_t held = stats.bytes - others_bytes;  // the chat's snapshots
      uint64_t fresh_bytes = 0;
      const Turn want = models.fresh(prompt, &fresh_bytes);
      others_bytes += fresh_bytes;
      EXPECT_EQ(want.cache_path, "miss");
      expect_same_bits(got, want);

      // Full rings (windows of 8) serve no prompt that parts from theirs; routed experts resume
      // where a chunk ends.
      const bool rings_full = f.windowed && n >= window;
      size_t reused = 0;
      if (turn > 1 && reuses && !rings_full) reused = std::min(common, n - kMinPrefillRows) / f.chunk * f.chunk;
      EXPECT_EQ(got.reused, reused);
      EXPECT_EQ(got.cache_path, reused > 0 ? "prefix" : "miss");
      const bool replaces = reused > 0;
      EXPECT_EQ(stats.evictions - before.evictions, replaces ? 1u : 0u);
      // The chat's snapshots: one, as large as the fresh prefill's, where each takes the place of
      // the one it resumed from.
      if (turn == 1 || replaces) {
        EXPECT_EQ(held, fresh_bytes);
      } else {
        EXPECT_GT(held, fresh_bytes);
      }
      EXPECT_LE(stats.bytes, stats.max_bytes);

      last_prompt = prompt;
      append(history, user);
      append(history, got.ids);
    }
  }
}

// Answers long enough to take the prefill products: once a turn is answered, its snapshot takes
// the answer too (every token but the last), prefilled onto the prompt's rows, so the next turn
// prefills only the answer's last token and its new message, and still answers with a fresh
// prefill's bits. The snapshot takes the place of the prompt's: the chat holds one, as large as
// a fresh prefill's of the same prompt. Routed experts resume only where a chunk ends, and keep
// the prompt alone.
TEST_P(Conversation, EachTurnResumesPastTheAnswerItGot) {
  const Family& f = GetParam();
  const bool reuses = reuses_prefixes(f);
  constexpr size_t kLongAnswer = kMinPrefillRows + 8, kUser = 20;
  // The answer's rows were prefilled in a chunk of their own, which a fresh prefill of the next
  // prompt does not run: their sums, and so the logits (rounded to bf16: a step of 0.125 at 20),
  // may part from the fresh prefill's by a rounding step or two.
  constexpr float kAnswerTolerance = 0.25f;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "heads of 64, 4-bit weights" : "default shape");
    Models models(recipe_of(f, wide));
    auto warm_loaded = models.load();
    ASSERT_TRUE(warm_loaded.ok()) << warm_loaded.error().display();
    const Architecture& warm = *warm_loaded;
    uint64_t others_bytes = warm.cache_stats().value_or(PromptCacheStats{}).bytes;

    // Every prompt within the first 512-token prefill chunk: a prefill resumed over rows that its
    // fresh prefill reads in another chunk of 512 does not give that prefill's bits yet.
    std::vector<uint32_t> prompt = ids_from(3, 260);
    append(prompt, ids_from(101, kUser));
    size_t kept = 0;  // the tokens the chat's snapshot holds
    for (size_t turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      const auto before = warm.cache_stats().value_or(PromptCacheStats{});
      const Turn got = generate(warm, prompt, kLongAnswer);
      const auto stats = warm.cache_stats().value();
      const uint64_t held = stats.bytes - others_bytes;  // the chat's snapshots
      uint64_t fresh_bytes = 0;
      const Turn want = models.fresh(prompt, &fresh_bytes, kLongAnswer);
      others_bytes += fresh_bytes;
      EXPECT_EQ(want.cache_path, "miss");
      expect_close(got, want, kLongAnswer, kAnswerTolerance);
      ASSERT_EQ(got.ids.size(), kLongAnswer);

      const size_t n = prompt.size();
      size_t reused = 0;
      if (turn > 1 && reuses) reused = f.chunk > 1 ? std::min(kept, n - 1) / f.chunk * f.chunk : kept;
      EXPECT_EQ(got.reused, reused);
      EXPECT_EQ(got.cache_path, reused > 0 ? "prefix" : "miss");
      const bool keeps_answer = f.chunk == 1 && reuses;
      kept = keeps_answer ? n + kLongAnswer - 1 : n;
      // The prompt's snapshot takes the place of the last turn's, and the answer's that of the
      // prompt's: the chat holds one snapshot (rings that have filled their windows keep to rules of
      // their own, which the cases above follow).
      if (!f.windowed || kept < (wide ? kWideWindow : 8u)) {
        EXPECT_EQ(stats.evictions - before.evictions, (turn > 1 ? 1u : 0u) + (keeps_answer ? 1u : 0u));
        EXPECT_EQ(held, fresh_bytes) << "one snapshot of the chat";
      }
      EXPECT_LE(stats.bytes, stats.max_bytes);
      append(prompt, got.ids);
      append(prompt, ids_from(200 + static_cast<uint32_t>(turn), kUser));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, Conversation,
    ::testing::Values(Family{testkit::ModelFamily::Qwen3, "Qwen3ForCausalLM", false},
                      Family{testkit::ModelFamily::Qwen2, "Qwen2ForCausalLM", false},
                      Family{testkit::ModelFamily::Gemma3, "Gemma3ForConditionalGeneration", true},
                      Family{testkit::ModelFamily::Gemma4, "Gemma4ForConditionalGeneration", true, true},
                      Family{testkit::ModelFamily::BitNet, "BitNetForCausalLM", false},
                      Family{testkit::ModelFamily::Laguna, "LagunaForCausalLM", false, true, 256},
                      Family{testkit::ModelFamily::Qwen3_5Moe, "Qwen3_5MoeForConditionalGeneration", false, true, 2048},
                      Family{testkit::ModelFamily::Qwen3VlMoe, "Qwen3VLMoeForConditionalGeneration", false, true, 512}),
    [](const auto& info) {
      std::string name = info.param.arch;
      return name.substr(0, name.find("For"));
    });

}  // namespace
