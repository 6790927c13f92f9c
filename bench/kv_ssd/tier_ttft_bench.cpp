// Time to first token of prompts new to the prompt cache (nothing of them in RAM or on disk) on a
// random-weight 4-bit Qwen3-0.6B, through the family's generate as `tessel serve` runs them, with
// the SSD tier attached (or, with --no-tier, without it). One line per cache type and prompt
// length, the median of the runs:
//
//   tierttft tier=yes|no kv=TYPE prompt_tokens=P runs=N ms=... min_ms=... max_ms=...
//
//   tier_ttft_bench [--kv TYPE] [--prompt-tokens P] [--runs N] [--no-tier] [--dir PATH] [--model-dir PATH]
//
// Each run's prompt is new (its own seed), so every run prefills the whole prompt. The folder is
// written into the scratch folder unless --model-dir names one (then written there once and
// kept). The runtime's threads: TESSEL_CPU_THREADS, else 4.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/qwen3_shape.h"
#include "common/log.h"
#include "scratch_folder.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/ssd_tier.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/models/text_generation/snapshot.h"
#include "testkit/model_folder.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Device;
using Clock = std::chrono::steady_clock;

constexpr Device kDevice = Device::Cpu;
constexpr const char* kArch = "Qwen3ForCausalLM";

std::vector<uint32_t> prompt_of(size_t n, uint32_t vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, vocab - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& id : out) id = pick(rng);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string kv_arg = "k8v8";
  size_t prompt_tokens = 2048;
  int runs = 3;
  bool tier = true;
  fs::path parent = "/tmp";
  fs::path model_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-tier") {
      tier = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (a == "--kv") kv_arg = value;
    else if (a == "--prompt-tokens") prompt_tokens = std::stoul(value);
    else if (a == "--runs") runs = std::max(1, std::stoi(value));
    else if (a == "--dir") parent = value;
    else if (a == "--model-dir") model_dir = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto parsed = kq::kv_quant_from_str(kv_arg);
  if (!parsed.ok()) {
    std::fprintf(stderr, "--kv: %s\n", parsed.error().message().c_str());
    return 2;
  }
  const kq::KvQuant quant = parsed.value();
  const fs::path scratch = kvbench::make_scratch(parent, "tier_ttft");
  // The tier's namespace goes under the scratch folder, never into the user's home.
  ::setenv("TESSEL_HOME", (scratch / "home").c_str(), 1);
  ::setenv("TESSEL_CPU_THREADS", "4", 0);
  common::set_min_log_level(common::LogLevel::Warn);
  testkit::ModelFolderRecipe recipe = qwen3_06b_4bit();
  if (model_dir.empty()) model_dir = scratch / "model";
  if (!fs::exists(model_dir / "config.json")) testkit::write_model_folder(model_dir, recipe);
  auto loaded = models::arch::load_model(model_dir, false);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load: %s\n", loaded.error().display().c_str());
    return 1;
  }
  const testkit::ModelShape shape = recipe.shape;
  if (tier) {
    tessel::kv_ssd::SsdTierConfig config;
    config.per_namespace_budget_bytes = uint64_t{8} << 30;
    if (!tessel::kv_ssd::install_config(config)) {
      std::fprintf(stderr, "the SSD tier's configuration was not installed\n");
      return 1;
    }
    models::attach_at_load(kArch, "bench-ttft", quant, shape.num_layers, shape.num_kv_heads, shape.head_dim, kDevice,
                           {models::model_identity_key(models::weights_signature(model_dir)),
                            shape.max_position_embeddings});
  }
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const std::vector<uint32_t> prompt = prompt_of(prompt_tokens, shape.vocab_size, 1000u + static_cast<uint32_t>(r));
    models::GenerateArgs args;
    args.prompt = prompt;
    args.max_tokens = 1;
    args.device = kDevice;
    args.prompt_cache_slots = 1;
    const auto t0 = Clock::now();
    auto steps = loaded.value().generate_greedy(args, quant);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!steps.ok()) {
      std::fprintf(stderr, "generate: %s\n", steps.error().display().c_str());
      return 1;
    }
  }
  std::printf("tierttft tier=%s kv=%s prompt_tokens=%zu runs=%d ms=%.1f min_ms=%.1f max_ms=%.1f\n", tier ? "yes" : "no",
              quant.fmt().c_str(), prompt_tokens, runs, median(ms), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()));
  // The spill of the last prompt may still be running; the scratch folder goes after it.
  models::prompt_cache(models::family::Family::Qwen3).with_inner_mut([](auto& inner) {
    while (!inner.slots().empty()) inner.remove_without_spill(0);
  });
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
