// Every family of plain attention layers serves a prompt whose block comes back from disk from
// that prefix: the run prefills only the rest of the prompt and answers with the greedy tokens
// of its first prefill.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prefix_index/block_hashes.h"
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

}  // namespace
