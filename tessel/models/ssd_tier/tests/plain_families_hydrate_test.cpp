// Every family of plain attention layers serves a prompt whose block comes back from disk from
// that prefix: the run prefills only the rest of the prompt and answers with the greedy tokens
// of its first prefill; and, from any block-aligned prefix a block holds, with the bits of the
// prompt's own fresh prefill.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/dense/generate.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/models/text_generation/snapshot.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "tier_generation.h"
#include "tier_home.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Device;

using ssdtest::generate;
using ssdtest::GenRun;
using ssdtest::prompt_of;

TEST(SsdTierPlainFamilies, ABlockBackFromDiskServesAsThePromptsPrefix) {
  (void)ssdtest::tier_home();
  struct Case {
    testkit::ModelFamily family;
    const char* arch;
    uint32_t head_dim;  // as the layout key counts it
  };
  const Case cases[] = {
      {testkit::ModelFamily::Qwen2, "Qwen2ForCausalLM", 16},
      {testkit::ModelFamily::BitNet, "BitNetForCausalLM", 16},
      {testkit::ModelFamily::Laguna, "LagunaForCausalLM", 16},
      {testkit::ModelFamily::Qwen3VlMoe, "Qwen3VLMoeForConditionalGeneration", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    testkit::TempDir tmp("ssd-plain");
    testkit::ModelFolderRecipe recipe;
    recipe.family = c.family;
    const fs::path dir = tmp.path() / "model";
    testkit::write_model_folder(dir, recipe);
    auto loaded = models::arch::load_model(dir, false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const models::arch::Architecture& model = loaded.value();
    const kq::KvQuant quant(kq::KvQuant::Kind::None);
    const std::string id = std::string("tiny-") + c.arch;
    models::attach_at_load(c.arch, id, quant, recipe.shape.num_layers, recipe.shape.num_kv_heads, c.head_dim,
                           Device::Cpu, {models::model_identity_key(models::weights_signature(dir)), 4096});
    const std::vector<uint32_t> a = prompt_of(3, 600), b = prompt_of(11, 600);
    const GenRun cold = generate(model, a, quant);
    ASSERT_FALSE(cold.ids.empty());
    EXPECT_FALSE(cold.prefix_served);
    (void)generate(model, b, quant);  // one RAM slot: A is evicted and spilled
    const uint64_t layout = tessel::kv_ssd::layout_key(c.arch, recipe.shape.num_layers, recipe.shape.num_kv_heads,
                                                       c.head_dim, quant);
    const auto a_hashes = models::chained_block_hashes_seeded(a, tessel::kv_ssd::block_hash_seed(quant, layout));
    const auto spilled = [&] {
      auto index = tessel::kv_ssd::SsdKvIndex::open(id);
      if (!index.ok()) return false;
      auto row = index.value().get(tessel::kv_ssd::hash_text(a_hashes[1]), layout);
      return row.ok() && row.value().has_value();
    };
    // At most a minute: this is synchronisation, not a speed check.
    for (int i = 0; i < 6000 && !spilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(spilled());
    const GenRun warm = generate(model, a, quant);
    EXPECT_TRUE(warm.hydrated);
    EXPECT_TRUE(warm.prefix_served);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}

// Nothing of the family's prompt cache stays in RAM, and nothing of it is spilled.
template <class Cache>
std::function<void()> forgets(Cache& cache) {
  return [&cache] {
    cache.with_inner_mut([](auto& inner) {
      while (!inner.slots().empty()) inner.remove_without_spill(0);
    });
  };
}

// Whether the namespace's index holds the block that stands for the prompt's first `blocks` blocks.
bool block_indexed(const std::string& id, const std::vector<uint32_t>& prompt, size_t blocks, const kq::KvQuant& quant,
                   uint64_t layout) {
  const auto hashes = models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, layout));
  auto index = tessel::kv_ssd::SsdKvIndex::open(id);
  if (!index.ok() || hashes.size() < blocks) return false;
  auto row = index.value().get(tessel::kv_ssd::hash_text(hashes[blocks - 1]), layout);
  return row.ok() && row.value().has_value();
}

// The same greedy tokens, the same largest first logit, and the same top five of every step (the
// first token's and the decode steps'), ids and log-probabilities to the bit; NaN on either side
// fails.
void expect_same_bits(const GenRun& served, const GenRun& fresh) {
  EXPECT_EQ(served.ids, fresh.ids);
  EXPECT_FALSE(std::isnan(fresh.first_max_abs_logit));
  EXPECT_EQ(served.first_max_abs_logit, fresh.first_max_abs_logit);
  EXPECT_EQ(fresh.top.size(), 5u);
  ASSERT_EQ(fresh.step_tops.size(), fresh.ids.size());
  ASSERT_EQ(served.step_tops.size(), fresh.step_tops.size());
  for (size_t s = 0; s < fresh.step_tops.size(); ++s) {
    const auto& want = fresh.step_tops[s];
    const auto& got = served.step_tops[s];
    ASSERT_EQ(want.size(), 5u) << "step " << s;
    ASSERT_EQ(got.size(), want.size()) << "step " << s;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << "step " << s << ", " << i;
      EXPECT_FALSE(std::isnan(want[i].second)) << "step " << s << ", " << i;
      EXPECT_EQ(got[i].second, want[i].second) << "step " << s << ", " << i;
    }
  }
}

std::vector<uint32_t> joined(const std::vector<uint32_t>& head, size_t keep, const std::vector<uint32_t>& tail) {
  std::vector<uint32_t> out(head.begin(), head.begin() + static_cast<ptrdiff_t>(keep));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// With the tier attached, a prompt served from a block-aligned prefix that a block on disk holds
// answers with the bits of its own fresh prefill: the prefix comes back as the codes of the
// quantized layers (every layer but layer 2 keeps k8v8 whatever the type; layer 2 takes the
// run's), and the fresh prefill attends over the same codes past each block boundary. Served:
// an 800-token prompt from its three blocks (a tail of 32 rows); a prompt sharing two blocks with
// it and a tail of its own that crosses the next boundary, from the block of a 600-token prompt
// of those two blocks; and the prompt of exactly three blocks, from the first two of its own
// block.
TEST(SsdTierPlainFamilies, APromptServedFromABlockAlignedPrefixAnswersAsItsFreshPrefill) {
  (void)ssdtest::tier_home();
  struct Family {
    testkit::ModelFamily family;
    const char* arch;
    std::function<void()> forget_ram;
  };
  std::vector<Family> families;
  for (const testkit::ModelFamily family : {testkit::ModelFamily::Qwen3, testkit::ModelFamily::Qwen2,
                                            testkit::ModelFamily::BitNet, testkit::ModelFamily::Laguna,
                                            testkit::ModelFamily::Qwen3VlMoe, testkit::ModelFamily::Gemma4}) {
    families.push_back({family, models::family::row(family).name().data(), forgets(models::prompt_cache(family))});
  }
  constexpr uint32_t kLayers = 11;
  const std::vector<uint32_t> whole = prompt_of(3, 800);
  const std::vector<uint32_t> two_blocks = {whole.begin(), whole.begin() + 600};
  const std::vector<uint32_t> other_tail = joined(whole, 512, prompt_of(29, 400));
  const std::vector<uint32_t> three_blocks = {whole.begin(), whole.begin() + 768};
  for (const Family& f : families) {
    SCOPED_TRACE(f.arch);
    testkit::TempDir tmp("ssd-plain-bits");
    // Eleven layers of two KV heads of 64, so that the codec groups tile the rows.
    testkit::ModelFolderRecipe recipe;
    recipe.family = f.family;
    recipe.shape.num_layers = kLayers;
    recipe.shape.hidden_size = 128;
    recipe.shape.num_heads = 2;
    recipe.shape.num_kv_heads = 2;
    recipe.shape.head_dim = 64;
    // Laguna's sliding layers keep their rows in a ring, which a block does not hold.
    recipe.laguna.layer_types.assign(kLayers, "full_attention");
    recipe.qwen3_vl_moe.mrope_section = {16, 8, 8};  // half the head size
    // Gemma 4 of full-attention layers of the same heads, each with its own keys and values (a
    // layer that reads another's holds none, and a block without them never serves).
    recipe.gemma4.layer_types.assign(kLayers, "full_attention");
    recipe.gemma4.global_head_dim = 64;
    recipe.gemma4.num_global_kv_heads = 2;
    recipe.gemma4.num_kv_shared_layers = 0;
    const fs::path dir = tmp.path() / "model";
    testkit::write_model_folder(dir, recipe);
    auto loaded = models::arch::load_model(dir, false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const models::arch::Architecture& model = loaded.value();
    // iso3 keeps a decode mirror beside its stores (the other types attend over their codes).
    for (const char* type : {"none", "k8v8", "k8v4", "mixed_k4g64_v4g64", "iso3"}) {
      SCOPED_TRACE(type);
      const kq::KvQuant quant = kq::kv_quant_from_str(type).value();
      const std::string id = std::string("tiny-bits-") + f.arch + "-" + type;
      const auto start = [&] {
        models::attach_at_load(f.arch, id, quant, kLayers, 2, 64, Device::Cpu,
                               {models::model_identity_key(models::weights_signature(dir)), 4096});
      };
      start();
      f.forget_ram();
      // The fresh prefills, none of them left in RAM or on disk.
      const GenRun fresh_other = generate(model, other_tail, quant);
      f.forget_ram();
      const GenRun fresh_three = generate(model, three_blocks, quant);
      f.forget_ram();
      const GenRun fresh_whole = generate(model, whole, quant);
      EXPECT_FALSE(fresh_whole.prefix_served);
      // One RAM slot: each run evicts and spills the one before.
      (void)generate(model, two_blocks, quant);
      (void)generate(model, prompt_of(11, 300), quant);
      const uint64_t layout = tessel::kv_ssd::layout_key(f.arch, kLayers, 2, 64, quant);
      // At most a minute: this is synchronisation, not a speed check.
      const auto spilled = [&] {
        return block_indexed(id, whole, 3, quant, layout) && block_indexed(id, two_blocks, 2, quant, layout);
      };
      for (int i = 0; i < 6000 && !spilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(spilled());

      struct Served {
        const std::vector<uint32_t>* prompt;
        const GenRun* fresh;
        size_t hydrated_len;
      };
      for (const Served& s : {Served{&whole, &fresh_whole, 768}, Served{&other_tail, &fresh_other, 512},
                              Served{&three_blocks, &fresh_three, 768}}) {
        SCOPED_TRACE(std::to_string(s.prompt->size()) + " tokens");
        // As after a restart: nothing in RAM.
        f.forget_ram();
        start();
        const GenRun served = generate(model, *s.prompt, quant);
        EXPECT_TRUE(served.hydrated);
        EXPECT_EQ(served.hydrated_len, s.hydrated_len);
        EXPECT_TRUE(served.prefix_served);
        expect_same_bits(served, *s.fresh);
      }
      f.forget_ram();
    }
  }
}

}  // namespace
