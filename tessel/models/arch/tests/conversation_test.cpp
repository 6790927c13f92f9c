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
constexpr uint64_t kSlots = 64;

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

Turn generate(const Architecture& model, const std::vector<uint32_t>& prompt) {
  common::LogCapture logs;
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = kAnswer;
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
void expect_same_bits(const Turn& got, const Turn& want) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_FALSE(std::isnan(want.first_max_abs));
  EXPECT_EQ(got.first_max_abs, want.first_max_abs);
  ASSERT_EQ(want.tops.size(), kAnswer) << "every step records its log-probabilities";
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

std::vector<uint32_t> ids_from(uint32_t base, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

void append(std::vector<uint32_t>& to, const std::vector<uint32_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

class Conversation : public ::testing::TestWithParam<Family> {};

TEST_P(Conversation, EachTurnPrefillsOnlyWhatIsNew) {
  const Family& f = GetParam();
  const bool reuses = family::find(f.arch)->name->reuse->policy == family::ReusePolicy::Partial;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "heads of 64, 4-bit weights" : "default shape");
    testkit::TempDir tmp;
    const auto recipe = recipe_of(f, wide);
    auto warm_loaded = load_model(testkit::write_model_folder(tmp.path() / "warm", recipe).dir, false);
    ASSERT_TRUE(warm_loaded.ok()) << warm_loaded.error().display();
    const Architecture& warm = *warm_loaded;
    int folders = 0;
    // The prompt's fresh prefill: the same weights in a folder no snapshot belongs to.
    const auto fresh = [&](const std::vector<uint32_t>& prompt) {
      const auto dir = testkit::write_model_folder(tmp.path() / ("cold" + std::to_string(folders++)), recipe).dir;
      auto cold = load_model(dir, false);
      EXPECT_TRUE(cold.ok()) << cold.error().display();
      return cold.ok() ? generate(*cold, prompt) : Turn{};
    };

    const std::vector<uint32_t> system = ids_from(3, 300);
    std::vector<uint32_t> prompt = system;
    append(prompt, ids_from(101, kUserLengths[0]));
    std::vector<size_t> lengths;  // of each turn's prompt
    for (size_t turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      const auto before = warm.cache_stats().value_or(PromptCacheStats{});
      const Turn got = generate(warm, prompt);
      const auto stats = warm.cache_stats().value();
      const Turn want = fresh(prompt);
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
    expect_same_bits(got, fresh(other));
    EXPECT_EQ(got.reused, reuses && (!f.windowed || wide) ? system.size() / f.chunk * f.chunk : 0);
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
