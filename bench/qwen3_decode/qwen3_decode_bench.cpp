// Prefill and decode speed of a random-weight Qwen3 model shaped like Qwen3-0.6B, in bf16 and
// in affine 4-bit (group 64): a 512-token prompt, 128 generated tokens, all cores.
//
//   qwen3_decode_bench [work folder]   (default: a folder under the system temp directory)
//
// One line per case:
//   decode model=qwen3-0.6b quant=bf16 prompt=512 gen=128 prefill_tps=... decode_tps=...

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPrompt = 512;
constexpr size_t kGenerate = 128;

struct Case {
  const char* label;
  std::optional<testkit::AffineSettings> quant;
};

int run_case(const Case& c, const std::filesystem::path& work) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  recipe.shape = {.hidden_size = 1024,
                .num_layers = 28,
                .intermediate_size = 3072,
                .num_heads = 16,
                .num_kv_heads = 8,
                .head_dim = 128,
                .vocab_size = 151936,
                .max_position_embeddings = 40960};
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = c.quant;
  recipe.shards = 4;
  const auto dir = work / c.label;
  std::filesystem::remove_all(dir);
  testkit::write_model_folder(dir, recipe);

  auto model = tessel::models::arch::load_model(dir, true);
  if (!model.ok()) {
    std::fprintf(stderr, "load failed: %s\n", model.error().display().c_str());
    return 1;
  }
  std::vector<uint32_t> prompt(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % 151000);

  std::vector<Clock::time_point> stamps;
  tessel::models::StepCallback on_step = [&](const tessel::models::ProbeStep&) {
    stamps.push_back(Clock::now());
    return std::optional<uint32_t>();
  };
  tessel::models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = kGenerate;
  args.device = tessel::mlx::Device::Gpu;
  args.on_step = &on_step;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  const auto start = Clock::now();
  auto steps = model->generate_greedy(args, std::nullopt);
  if (!steps.ok() || stamps.size() < 2) {
    std::fprintf(stderr, "generation failed: %s\n", steps.ok() ? "too few steps" : steps.error().display().c_str());
    return 1;
  }
  const double prefill_s = std::chrono::duration<double>(stamps.front() - start).count();
  const double decode_s = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
  std::printf("decode model=qwen3-0.6b quant=%s prompt=%zu gen=%zu prefill_tps=%.1f decode_tps=%.1f\n", c.label,
              kPrompt, stamps.size(), static_cast<double>(kPrompt) / prefill_s,
              static_cast<double>(stamps.size() - 1) / decode_s);
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  common::set_min_log_level(common::LogLevel::Error);
  const std::filesystem::path work =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "qwen3_decode_bench";
  const Case cases[] = {{"bf16", std::nullopt}, {"affine4_g64", testkit::AffineSettings{4, 64}}};
  int rc = 0;
  for (const auto& c : cases) rc |= run_case(c, work);
  return rc;
}
