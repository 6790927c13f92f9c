// The tier behind the hybrid family: a random-weight Qwen3.5 whose prompt the RAM cache evicts is
// spilled, and after a restart (a new model, new tier objects, nothing in RAM) the block read back
// serves the prompt: the recurrent states come back at the last block boundary before the
// prompt's last token, only the rest is prefilled, and the greedy tokens are the first run's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/log.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/qwen3_5_moe/generate.h"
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

constexpr const char* kArch = "Qwen3_5MoeForConditionalGeneration";
constexpr uint32_t kLayers = 12;

using ssdtest::generate;
using ssdtest::GenRun;
using ssdtest::prompt_of;

// Twelve layers, every second one full attention, two KV heads of 64: the run's cache type
// reaches layers 2 and 3 (the first two and the last eight keep k8v8).
tessel::Result<models::arch::Architecture> load_hybrid(const fs::path& dir) {
  if (!fs::exists(dir)) ssdtest::write_two_heads_of_64(dir, testkit::ModelFamily::Qwen3_5Moe, kLayers);
  return models::arch::load_model(dir, false);
}

// Loads the model and attaches the tier as `tessel serve` does at start.
tessel::Result<models::arch::Architecture> start(const fs::path& dir, const std::string& id, const kq::KvQuant& quant) {
  auto loaded = load_hybrid(dir);
  if (loaded.ok())
    models::attach_at_load(kArch, id, quant, kLayers, 2, 64, Device::Cpu,
                           {models::model_identity_key(models::weights_signature(dir)), 4096});
  return loaded;
}

// Nothing of the family stays in RAM, as after a restart.
void forget_ram() {
  models::prompt_cache(models::family::Family::Qwen3_5Moe).with_inner_mut([](auto& cache) {
    while (!cache.slots().empty()) cache.remove_without_spill(0);
  });
}

// A fresh run of the prompt (which spills it: the second prompt evicts it from the single RAM
// slot) and, after a restart with nothing in RAM, the run that the block read back serves.
struct RoundTrip {
  GenRun cold, warm;
};

void round_trip(const fs::path& dir, const std::vector<uint32_t>& a, size_t served_len, const kq::KvQuant& quant,
                RoundTrip& out) {
  const std::string id = "tiny-qwen3_5-" + std::to_string(a.size()) + "-" + quant.fmt();
  const std::vector<uint32_t> b = prompt_of(11, a.size());
  {
    auto model = start(dir, id, quant);
    ASSERT_TRUE(model.ok()) << model.error().display();
    out.cold = generate(model.value(), a, quant, 16);
    ASSERT_EQ(out.cold.ids.size(), 16u);
    EXPECT_FALSE(out.cold.prefix_served);
    (void)generate(model.value(), b, quant);  // one RAM slot: A is evicted and spilled
  }
  const uint64_t layout = tessel::kv_ssd::layout_key(kArch, kLayers, 2, 64, quant);
  const auto hashes = models::chained_block_hashes_seeded(a, tessel::kv_ssd::block_hash_seed(quant, layout));
  const auto spilled = [&] {
    auto index = tessel::kv_ssd::SsdKvIndex::open(id);
    if (!index.ok()) return false;
    auto row = index.value().get(tessel::kv_ssd::hash_text(hashes.at(served_len / 256 - 1)), layout);
    return row.ok() && row.value().has_value();
  };
  // At most a minute: this is synchronisation, not a speed check.
  for (int i = 0; i < 6000 && !spilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(spilled());

  forget_ram();
  auto model = start(dir, id, quant);
  ASSERT_TRUE(model.ok()) << model.error().display();
  common::LogCapture logs;
  out.warm = generate(model.value(), a, quant, 16);
  EXPECT_TRUE(out.warm.hydrated);
  EXPECT_EQ(out.warm.hydrated_len, served_len);
  EXPECT_TRUE(out.warm.prefix_served) << "the block read back must spare the prefill of its tokens";
  for (const auto& e : logs.events()) EXPECT_LT(e.level, common::LogLevel::Warn) << common::format_log_line(e);
  forget_ram();
}

// Every layer but 2 and 3 keeps k8v8, and a block holds those layers' codes, not their raw rows:
// the prompt served from it attends over the codes of the tokens before the block boundary. The
// fresh prefill leaves prefill there as the block reads back and attends over the same codes, so
// both answer with the same bits: the greedy tokens and the first token's log-probabilities,
// whether a whole block follows the boundary (768 tokens: these weights meet a near tie at the
// second step, which the raw rows of a prefill that stayed in prefill turned the other way, for
// every type) or a few rows (520, each attended as a decode step), and whatever type layers 2 and
// 3 take.
TEST(SsdTierQwen3_5, ASpilledPromptIsServedFromItsBlockAfterARestart) {
  (void)ssdtest::tier_home();
  testkit::TempDir tmp("ssd-qwen3_5");
  const fs::path dir = tmp.path() / "qwen3_5";
  // Prompts off a block boundary and on one (served from the block before, so that a token is
  // left to prefill).
  struct Case {
    size_t prompt_len;
    size_t served_len;  // the whole blocks before the prompt's last token
    const char* kv;
  };
  for (const Case& c : {Case{800, 768, "none"}, Case{1024, 768, "none"}, Case{800, 768, "k8v4"},
                        Case{768, 512, "none"}, Case{768, 512, "k8v4"}, Case{520, 512, "k8v8"},
                        Case{768, 512, "mixed_k4g64_v4g64"}}) {
    const kq::KvQuant quant = kq::kv_quant_from_str(c.kv).value();
    SCOPED_TRACE(std::to_string(c.prompt_len) + " tokens, " + c.kv);
    RoundTrip run;
    ASSERT_NO_FATAL_FAILURE(round_trip(dir, prompt_of(3, c.prompt_len), c.served_len, quant, run));
    EXPECT_EQ(run.warm.ids, run.cold.ids);
    ASSERT_EQ(run.cold.top.size(), 5u);
    ASSERT_EQ(run.warm.top.size(), run.cold.top.size());
    for (size_t i = 0; i < run.cold.top.size(); ++i) {
      EXPECT_EQ(run.warm.top[i].first, run.cold.top[i].first) << i;
      // Equal bits; NaN on either side fails.
      EXPECT_EQ(run.warm.top[i].second, run.cold.top[i].second) << i;
    }
  }
}

}  // namespace
