// The affine KV cache types (keys and values in the runtime's affine layout, rotated keys for
// rot_k) generate end to end, on either device, and a prompt-cache hit replays the cold run.

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace ks = tessel::kernel_switches;

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

std::vector<uint32_t> prompt_of(uint32_t base) {
  std::vector<uint32_t> out(300);  // longer than one 256-token block, so the prompt cache keeps it
  for (size_t i = 0; i < out.size(); ++i) out[i] = (base + static_cast<uint32_t>(i) * 11) % 300;
  return out;
}

std::vector<uint32_t> generate(const Architecture& model, const std::vector<uint32_t>& prompt,
                               const kv_quant::KvQuant& kv, mlx::Device device, bool* hit) {
  common::LogCapture capture;
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = 6;
  args.device = device;
  args.prompt_cache_slots = 16;
  std::vector<uint32_t> ids;
  args.out_ids = &ids;
  auto steps = model.generate_greedy(args, kv);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  *hit = !capture.find("prompt cache EXACT HIT").empty();
  return ids;
}

}  // namespace

TEST(KvAffineGeneration, AffineTypesGenerateAndReplayFromThePromptCache) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 64;
  testkit::write_model_folder(tmp.path() / "m", recipe);
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Architecture& model = *loaded;
  const kv_quant::KvQuant types[] = {kv_quant::KvQuant::mixed(8, 4, 64, 64), kv_quant::KvQuant::mixed(4, 4, 64, 64),
                                     kv_quant::KvQuant::rot_k(4, 64),
                                     kv_quant::KvQuant(kv_quant::KvQuant::Kind::RotKTq4V)};
  uint32_t base = 5;
  for (const kv_quant::KvQuant& kv : types) {
    for (mlx::Device device : {mlx::Device::Cpu, mlx::Device::Gpu}) {
      SCOPED_TRACE(kv.fmt());
      const auto prompt = prompt_of(base++);
      bool hit = false;
      const auto cold = generate(model, prompt, kv, device, &hit);
      EXPECT_FALSE(hit);
      ASSERT_EQ(cold.size(), 6u);
      const auto warm = generate(model, prompt, kv, device, &hit);
      EXPECT_TRUE(hit);
      EXPECT_EQ(warm, cold);
    }
  }
}

// A k8v4 decode attends over its stores through the TurboFlash kernels, end to end; with the
// bf16 mirror asked for, a decode past the TurboFlash minimum attends over the flash buffers.
TEST(KvAffineGeneration, LongK8V4DecodesTakeTheFlashPath) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 128;
  recipe.shape.num_layers = 11;  // the first two and the last eight layers keep k8v8; layer 2 takes k8v4
  testkit::write_model_folder(tmp.path() / "m", recipe);
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const ks::DecodeMirror was = ks::current().decode_mirror;
  // A prompt each, so that neither run resumes the other's snapshot.
  struct Case {
    ks::DecodeMirror mirror;
    const char* path;
    uint32_t prompt;
  };
  for (const Case& c : {Case{ks::DecodeMirror::Default, "store_flash", 3},
                        Case{ks::DecodeMirror::Always, "flash", 5}}) {
    SCOPED_TRACE(c.path);
    ks::set(&ks::KernelSwitches::decode_mirror, c.mirror);
    ks::set(&ks::KernelSwitches::turbo_flash, true);
    ks::set(&ks::KernelSwitches::turbo_flash_min, 64);
    const common::LogLevel level = common::min_log_level();
    common::set_min_log_level(common::LogLevel::Debug);
    common::LogCapture capture;
    bool hit = false;
    const auto ids = generate(*loaded, prompt_of(c.prompt), kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V4),
                              mlx::Device::Gpu, &hit);
    common::set_min_log_level(level);
    ks::set(&ks::KernelSwitches::turbo_flash, false);
    ks::set(&ks::KernelSwitches::turbo_flash_min, ks::kTurboFlashDefaultMin);
    ks::set(&ks::KernelSwitches::decode_mirror, was);
    EXPECT_EQ(ids.size(), 6u);
    size_t flash_steps = 0;
    for (const auto& event : capture.find("update_and_sdpa"))
      if (const std::string* path = event.field("path"); path && *path == c.path) ++flash_steps;
    EXPECT_GT(flash_steps, 0u);
    EXPECT_TRUE(capture.find("TurboFlash: kernel error").empty());
  }
}
