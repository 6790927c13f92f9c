// The verify pass of the plain-attention families (Qwen2, Qwen3): the logits of a few rows run
// over the caches at once hold exactly the bits of as many one-row decode steps, for every weight
// type and cache type, and a step after a rollback holds the bits it had before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/kernel_switches.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "verify_rows.h"

namespace ks = tessel::kernel_switches;

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

struct Weights {
  const char* name;
  testkit::WeightDtype dtype;
  std::optional<testkit::AffineSettings> quant;
};

struct CacheType {
  const char* name;
  kv_quant::KvQuant::Kind kind;
  ks::DecodeMirror mirror;
};

// The process-wide mirror choice for one scope, put back after it.
class MirrorChoice {
 public:
  explicit MirrorChoice(ks::DecodeMirror choice) { ks::set(&ks::KernelSwitches::decode_mirror, choice); }
  ~MirrorChoice() { ks::set(&ks::KernelSwitches::decode_mirror, ks::DecodeMirror::Default); }
  MirrorChoice(const MirrorChoice&) = delete;
  MirrorChoice& operator=(const MirrorChoice&) = delete;
};

std::vector<kv_quant::KvCache> caches_of(size_t layers, kv_quant::KvQuant::Kind kind) {
  std::vector<kv_quant::KvCache> caches;
  for (size_t i = 0; i < layers; ++i) {
    kv_quant::KvCache cache = kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant(kind), 64).value();
    cache.set_layer_index(i);
    caches.push_back(std::move(cache));
  }
  return caches;
}

}  // namespace

TEST(PlainAttentionVerifyPass, GivesTheOneRowStepsBits) {
  const Weights weights[] = {
      {"f32", testkit::WeightDtype::F32, std::nullopt},
      {"bf16", testkit::WeightDtype::BF16, std::nullopt},
      {"affine4", testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32}},
      {"affine8", testkit::WeightDtype::BF16, testkit::AffineSettings{8, 32}},
  };
  const CacheType cache_types[] = {
      {"none", kv_quant::KvQuant::Kind::None, ks::DecodeMirror::Default},
      {"k8v8 with its copy", kv_quant::KvQuant::Kind::K8V8, ks::DecodeMirror::Always},
      {"k8v8 codes alone", kv_quant::KvQuant::Kind::K8V8, ks::DecodeMirror::Never},
  };
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 9, 128, 77, 3, 250, 61, 12, 99};
  const std::vector<uint32_t> round = {11, 200, 7, 93, 310, 4, 58, 160};
  for (testkit::ModelFamily family : {testkit::ModelFamily::Qwen2, testkit::ModelFamily::Qwen3}) {
    for (const Weights& w : weights) {
      testkit::TempDir tmp;
      testkit::ModelFolderRecipe recipe;
      recipe.family = family;
      recipe.dtype = w.dtype;
      recipe.quant = w.quant;
      // Heads of 64 as the quantized caches' fused kernels take them, and rows of keys (two
      // heads) that k8v8's groups of 128 tile, so its layers keep their codes.
      recipe.shape.hidden_size = 256;
      recipe.shape.num_heads = 4;
      recipe.shape.num_kv_heads = 2;
      recipe.shape.head_dim = 64;
      testkit::write_model_folder(tmp.path() / "m", recipe);
      auto loaded = load_model(tmp.path() / "m", false);
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      const Architecture& model = *loaded;
      const std::string family_name = family == testkit::ModelFamily::Qwen2 ? "qwen2" : "qwen3";
      for (const CacheType& c : cache_types) {
        const MirrorChoice mirror(c.mirror);
        for (mlx::Device device : {mlx::Device::Cpu, mlx::Device::Gpu}) {
          for (size_t rows = 2; rows <= round.size(); ++rows) {
            SCOPED_TRACE(family_name + " " + w.name + " " + c.name + " " + std::string(mlx::device_debug_name(device)) +
                         " rows=" + std::to_string(rows));
            verify_rows::expect_pass_holds_step_bits(
                model, [&] { return caches_of(model.num_hidden_layers(), c.kind); }, prompt, round, rows, device);
          }
        }
      }
    }
  }
}
