// The tier behind Gemma 4, whose sliding-window layers keep their rows in a ring a block does not
// hold: a prompt the RAM cache evicts is not written to disk (its block could never stand for it),
// and when it returns after its RAM copy is gone it answers exactly as its first prefill did.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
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

size_t block_files(const fs::path& home) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    n += it->path().extension() == ".kvb";
  return n;
}

using ssdtest::generate;
using ssdtest::GenRun;
using ssdtest::prompt_of;

TEST(SsdTierGemma4, AnEvictedPromptIsNotWrittenAndAnswersAsItsFirstPrefill) {
  const fs::path& home = ssdtest::tier_home();
  testkit::TempDir tmp("ssd-gemma4");
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.shape.sliding_window = 64;
  const fs::path dir = tmp.path() / "gemma4";
  testkit::write_model_folder(dir, recipe);
  auto loaded = models::arch::load_model(dir, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const models::arch::Architecture& model = loaded.value();

  const size_t layers = recipe.gemma4.layer_types.size();
  // Plain caches, and a K-only codec on the full layers whose values live in the decode mirror.
  for (const kq::KvQuant quant : {kq::KvQuant(kq::KvQuant::Kind::None), kq::KvQuant(kq::KvQuant::Kind::PlanarK)}) {
    SCOPED_TRACE(quant.fmt());
    const std::string id = "tiny-gemma4-" + quant.fmt();
    models::attach_at_load("Gemma4ForConditionalGeneration", id, quant, layers, recipe.shape.num_kv_heads,
                           recipe.shape.head_dim, Device::Cpu,
                           {models::model_identity_key(models::weights_signature(dir)), 4096});
    const std::vector<uint32_t> a = prompt_of(3, 600), b = prompt_of(11, 600);
    const size_t before = block_files(home);
    const GenRun cold = generate(model, a, quant);
    ASSERT_FALSE(cold.top.empty());
    (void)generate(model, b, quant);  // one RAM slot: A is evicted
    // A written block would land within moments; none may.
    for (int i = 0; i < 200 && block_files(home) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(block_files(home), before);
    const GenRun warm = generate(model, a, quant);
    EXPECT_FALSE(warm.hydrated);
    EXPECT_EQ(warm.ids, cold.ids);
    ASSERT_EQ(warm.top.size(), cold.top.size());
    for (size_t i = 0; i < cold.top.size(); ++i) {
      EXPECT_EQ(warm.top[i].first, cold.top[i].first) << i;
      EXPECT_EQ(warm.top[i].second, cold.top[i].second) << i;
    }
  }
}

}  // namespace
