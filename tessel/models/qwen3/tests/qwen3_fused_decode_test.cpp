// A Qwen3 model whose caches hold their history in iso, rotor or planar stores decodes on the
// device through the fused steps (the step's row appended to the store, attention over the
// packed rows): every step's logits agree with the same cache type decoding on its update path
// (the stores decoded whole, standard attention), and greedy tokens follow them. The planar
// type's update path keeps bf16 keys once it has a mirror, so its fused steps are held to a host
// decoder attending over the planar codec's keys instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace ks = tessel::kernel_switches;

using namespace tessel;
using namespace tessel::models;

namespace {

using Kind = kv_quant::KvQuant::Kind;
using mlx::Device;

uint32_t argmax(const std::vector<float>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The attention entry's recorded path of every step while it lives.
struct PathLog {
  std::vector<std::string> paths;
  common::ScopedLogSink sink{[this](const common::LogEvent& e) {
    if (e.message != "update_and_sdpa") return;
    if (const std::string* p = e.field("path")) paths.push_back(*p);
  }};
};

struct DecodeRun {
  std::vector<std::vector<float>> logits;  // per decode step
  std::vector<uint32_t> tokens;
  std::vector<std::string> paths;          // of the decode steps
};

// With `prefill` the prompt goes in as one chunk and the caches leave prefill; without it every
// token is a decode step, so no bf16 mirror is ever made. Then greedy steps on `device`.
DecodeRun decode(const qwen3::Qwen3Text& model, Kind kind, bool prefill, Device device) {
  DecodeRun run;
  std::vector<kv_quant::KvCache> caches;
  for (size_t l = 0; l < model.layers.size(); ++l) {
    auto cache = kv_quant::KvCache::with_quant_max_seq(kind, 64);
    EXPECT_TRUE(cache);
    caches.push_back(std::move(cache).value());
    caches.back().set_layer_index(l);
  }
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250};
  std::vector<float> logits;
  if (prefill) {
    for (auto& c : caches) c.enter_prefill();
    auto out = model.forward_seq_with_cache(prompt, &caches, device);
    EXPECT_TRUE(out.ok()) << out.error().display();
    if (!out.ok()) return run;
    logits = logit_checks::host_floats(*out);
    for (auto& c : caches) EXPECT_TRUE(c.exit_prefill(device));
  } else {
    for (uint32_t id : prompt) {
      auto out = model.forward_seq_with_cache(std::vector<uint32_t>{id}, &caches, device);
      EXPECT_TRUE(out.ok()) << out.error().display();
      if (!out.ok()) return run;
      logits = logit_checks::host_floats(*out);
    }
  }
  PathLog log;
  for (int step = 0; step < 6; ++step) {
    run.tokens.push_back(argmax(logits));
    auto out = model.forward_seq_with_cache(std::vector<uint32_t>{run.tokens.back()}, &caches, device);
    EXPECT_TRUE(out.ok()) << out.error().display();
    if (!out.ok()) return run;
    logits = logit_checks::host_floats(*out);
    run.logits.push_back(logits);
  }
  run.paths = log.paths;
  for (const auto& c : caches) EXPECT_EQ(c.offset(), static_cast<int32_t>(prompt.size()) + 6);
  return run;
}

}  // namespace

// Two KV heads of head_dim, F32 weights.
testkit::ModelFolder write_folder(const std::filesystem::path& dir, uint32_t head_dim = 64) {
  testkit::ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = head_dim;
  return testkit::write_model_folder(dir, recipe);
}

TEST(Qwen3FusedDecode, FusedStepsAgreeWithTheUpdatePaths) {
  testkit::TempDir tmp;
  const auto folder = write_folder(tmp.path() / "m");
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();

  struct Case {
    Kind kind;
    bool prefill;
    const char* path;
  };
  const Case cases[] = {
      {Kind::Iso3Sym, true, "iso_flash_decode_symv"},  {Kind::Rotor4Sym, true, "rotor_flash_decode_symv"},
      {Kind::IsoKOnly4, true, "iso_flash_decode"},     {Kind::RotorKOnly3, true, "rotor_flash_decode"},
  };
  const size_t layers = model->layers.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(kv_quant::KvQuant(c.kind).fmt());
    const DecodeRun fused = decode(*model, c.kind, c.prefill, Device::Gpu);
    const DecodeRun plain = decode(*model, c.kind, c.prefill, Device::Cpu);
    ASSERT_EQ(fused.logits.size(), 6u);
    ASSERT_EQ(plain.logits.size(), 6u);
    for (size_t step = 0; step < 6; ++step) {
      SCOPED_TRACE(step);
      logit_checks::expect_close(fused.logits[step], plain.logits[step], 1e-4f);
    }
    EXPECT_EQ(fused.tokens, plain.tokens);
    EXPECT_EQ(fused.paths, std::vector<std::string>(6 * layers, c.path));
    EXPECT_EQ(plain.paths, std::vector<std::string>(6 * layers, "legacy"));
  }
}

// Never prefilled, a planar cache holds no bf16 keys: every token, the prompt's too, is a fused
// step over the planar store.
TEST(Qwen3FusedDecode, PlanarStepsAttendOverThePlanarCodecsKeys) {
  testkit::TempDir tmp;
  const auto folder = write_folder(tmp.path() / "m");
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const DecodeRun fused = decode(*model, Kind::PlanarK, false, Device::Gpu);
  ASSERT_EQ(fused.logits.size(), 6u);
  EXPECT_EQ(fused.paths, std::vector<std::string>(6 * model->layers.size(), "planar_k_fused"));

  reference::Options opt;
  opt.stored_kv = [](reference::Vec& k, reference::Vec&) {
    const std::vector<float> kf(k.begin(), k.end());
    auto block = kv_quant::planar_quantize(kf, 4, {1, static_cast<int32_t>(kf.size() / 64), 1, 64});
    ASSERT_TRUE(block);
    auto back = kv_quant::planar_dequantize(*block);
    ASSERT_TRUE(back);
    k.assign(back->begin(), back->end());
  };
  std::vector<uint32_t> ids = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250};
  for (size_t step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    ids.push_back(fused.tokens[step]);
    const auto want = reference::last_logits(folder, ids, opt);
    logit_checks::expect_close(fused.logits[step], want, 2e-2f);
    if (step + 1 < 6) {
      EXPECT_EQ(fused.tokens[step + 1], argmax(want));
    }
  }
}

// With the fused Q·K switch on, a prefilled k8v4 cache's decode steps attend through the packed-K
// shadow (q8 keys) instead of writing into its bf16 mirror; they follow the mirror's attention
// within the keys' rounding and give its greedy tokens.
TEST(Qwen3FusedDecode, K8v4StepsTakeTheFusedQkShadow) {
  // The shadow is a second copy of the keys of a k8v4 cache that keeps its bf16 mirror.
  const ks::DecodeMirror was = ks::current().decode_mirror;
  ks::set(&ks::KernelSwitches::decode_mirror, ks::DecodeMirror::Always);
  struct Restore {
    ks::DecodeMirror setting;
    ~Restore() { ks::set(&ks::KernelSwitches::decode_mirror, setting); }
  } restore{was};
  testkit::TempDir tmp;
  const auto folder = write_folder(tmp.path() / "m", 128);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const DecodeRun legacy = decode(*model, Kind::K8V4, true, Device::Gpu);
  ks::set(&ks::KernelSwitches::fused_qk, true);
  ks::set(&ks::KernelSwitches::fused_qk_min, 0);
  const DecodeRun fused = decode(*model, Kind::K8V4, true, Device::Gpu);
  ks::set(&ks::KernelSwitches::fused_qk, false);
  ks::set(&ks::KernelSwitches::fused_qk_min, ks::kFusedQkDefaultMin);
  ASSERT_EQ(fused.logits.size(), 6u);
  ASSERT_EQ(legacy.logits.size(), 6u);
  EXPECT_EQ(fused.paths, std::vector<std::string>(6 * model->layers.size(), "fused_qk"));
  EXPECT_TRUE(legacy.paths.empty()) << "the legacy steps write into the mirror";
  for (size_t step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    logit_checks::expect_close(fused.logits[step], legacy.logits[step], 2e-2f);
  }
  EXPECT_EQ(fused.tokens, legacy.tokens);
}
