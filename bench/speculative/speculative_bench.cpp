// Speculative decoding against plain greedy decoding of the same verifier, same prompt and
// budget. Each pair is a target and a draft made of the target's first layers with the same
// embedding and head; the target's later layers are made near-silent (their residual branches
// scaled by 1e-3) so that acceptance is high and known.
//
//   speculative_bench [--case gemma4|qwen35] [--runs N] [--keep] [work folder]
//
// gemma4: the decode benchmark's gemma4-half in affine 4-bit (group 64), draft = its first 2
// layers; the branches are scaled through the post-attention and post-feed-forward norm weights
// (the sandwich norms would undo a scaled projection). qwen35: the decode benchmark's qwen35-moe
// cut to 16 layers with a dense MLP in place of the experts, in bf16; draft = its first 4
// layers; the branches are scaled through the mixers' output projections and the MLPs' down
// projections. One line per case (medians over the interleaved runs):
//   speculative kind=pair target=gemma4-half draft_layers=2 block=4 accept_rate=... tokens_per_round=... draft_ms=...
//     verify_ms=... drafted_tps=... plain_tps=... speedup=...
// The qwen35 line adds rollback_ms. --keep writes a model folder only when it is missing and
// keeps it for the next run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../common/gemma4_half_recipe.h"
#include "../common/qwen35_moe_recipe.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/speculative/dispatcher.h"
#include "testkit/model_folder.h"

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;
constexpr size_t kPrompt = 128;
constexpr size_t kGenerate = 64;
constexpr size_t kBlock = 4;
constexpr auto kDevice = mlx::Device::Cpu;

mlx::Array scaled(const mlx::Array& a, float factor) {
  const auto scale = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&factor), sizeof(float)), {1},
                                            mlx::Dtype::F32)
                         .value();
  auto product = mlx::ops::arith::multiply(a, scale, kDevice).value();
  return product.astype(a.dtype(), kDevice).value();
}

void scale_dense(models::layers::Linear& linear, float factor) {
  auto& dense = std::get<models::layers::Linear::Dense>(linear.kind);
  dense.weight = scaled(dense.weight, factor);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void write_folder(const std::filesystem::path& dir, const testkit::ModelFolderRecipe& recipe, bool keep) {
  if (keep && std::filesystem::exists(dir / "model.safetensors.index.json")) return;
  testkit::write_model_folder(dir, recipe);
}

struct Pair {
  std::string target_name;
  size_t draft_layers = 0;
  std::shared_ptr<const models::arch::Architecture> target;
  std::shared_ptr<const models::arch::Architecture> draft;
};

Pair gemma4_pair(const std::filesystem::path& work, bool keep) {
  testkit::ModelFolderRecipe recipe;
  set_gemma4_half(recipe);
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = testkit::AffineSettings{4, 64};
  recipe.shards = 4;
  recipe.keep_values = false;
  const auto dir = work / "gemma4-half-affine4";
  write_folder(dir, recipe, keep);
  auto target = models::gemma4::load_from_path(dir).value();
  for (size_t i = 2; i < target.layers.size(); ++i) {
    auto& layer = target.layers[i];
    layer.post_attention_layernorm.weight = scaled(*layer.post_attention_layernorm.weight, 1e-3f);
    layer.post_feedforward_layernorm.weight = scaled(*layer.post_feedforward_layernorm.weight, 1e-3f);
  }
  auto draft = models::gemma4::load_from_path(dir).value();
  draft.layers.resize(2);
  draft.config.num_hidden_layers = 2;
  draft.config.layer_types.resize(2);
  draft.config.num_kv_shared_layers = 0;
  draft.previous_kvs = models::gemma4::build_previous_kvs(draft.config);
  return {"gemma4-half", 2, std::make_shared<const models::arch::Architecture>(std::move(target)),
          std::make_shared<const models::arch::Architecture>(std::move(draft))};
}

Pair qwen35_pair(const std::filesystem::path& work, bool keep) {
  testkit::ModelFolderRecipe recipe;
  set_qwen35_moe(recipe);
  recipe.shape.num_layers = 16;
  recipe.shape.intermediate_size = 2816;
  recipe.qwen3_5.num_experts = 0;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shards = 2;
  recipe.keep_values = false;
  const auto dir = work / "qwen35-dense-bf16";
  write_folder(dir, recipe, keep);
  auto target = models::qwen3_5_moe::load_from_path(dir).value();
  for (size_t i = 4; i < target.layers.size(); ++i) {
    auto& layer = target.layers[i];
    if (auto* gdn = std::get_if<models::qwen3_5_moe::GatedDeltaNet>(&layer.mixer)) scale_dense(gdn->out_proj, 1e-3f);
    if (auto* attn = std::get_if<models::qwen3_5_moe::AttnBlock>(&layer.mixer)) scale_dense(attn->o_proj, 1e-3f);
    if (auto* mlp = std::get_if<models::layers::Mlp>(&layer.mlp)) scale_dense(mlp->down, 1e-3f);
  }
  auto draft = models::qwen3_5_moe::load_from_path(dir).value();
  draft.layers.resize(4);
  draft.config.num_hidden_layers = 4;
  return {"qwen35-hybrid", 4, std::make_shared<const models::arch::Architecture>(std::move(target)),
          std::make_shared<const models::arch::Architecture>(std::move(draft))};
}

double field(const common::LogEvent& event, const std::string& name) {
  for (const auto& f : event.fields)
    if (f.name == name) return std::stod(f.value);
  return 0.0;
}

void run_case(const Pair& pair, size_t runs, bool rollback) {
  std::vector<uint32_t> prompt(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % 50000);
  const kv_quant::KvQuant quant(kv_quant::KvQuant::Kind::None);
  models::speculative::SpeculativeDispatcher dispatcher(pair.target, pair.draft, kDevice);
  // Load-time work, as load_speculative does it.
  models::speculative::prepare_cold_rows(dispatcher.draft(), dispatcher.draft_rows(), {}, kDevice).value();
  std::vector<double> plain_tps, drafted_tps, accept, per_round, draft_ms, verify_ms, rollback_ms;
  for (size_t run = 0; run < runs; ++run) {
    prompt[0] = static_cast<uint32_t>(run + 1);
    models::GenerateArgs args;
    args.prompt = prompt;
    args.max_tokens = kGenerate;
    args.device = kDevice;
    auto start = Clock::now();
    auto plain = pair.target->generate_greedy(args, quant).value();
    plain_tps.push_back(plain.size() / std::chrono::duration<double>(Clock::now() - start).count());

    models::speculative::SpecRequest request;
    request.prompt = prompt;
    request.max_tokens = kGenerate;
    request.k = kBlock;
    request.kv_quant = quant;
    common::LogCapture logs;
    start = Clock::now();
    auto drafted = dispatcher.spec_generate_greedy(request).value();
    drafted_tps.push_back(drafted.size() / std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& event : logs.find("spec_generate_greedy_cached: done")) {
      accept.push_back(field(event, "accept_rate"));
      per_round.push_back(field(event, "emitted") / std::max(1.0, field(event, "rounds")));
      draft_ms.push_back(field(event, "draft_ms"));
      verify_ms.push_back(field(event, "verifier_ms"));
      rollback_ms.push_back(field(event, "rollback_ms"));
    }
    bool same = drafted.size() == plain.size();
    for (size_t i = 0; same && i < drafted.size(); ++i) same = drafted[i].token_id == plain[i].token_id;
    if (!same) std::printf("warning: speculative tokens differ from plain greedy in run %zu\n", run);
  }
  std::printf("speculative kind=pair target=%s draft_layers=%zu block=%zu accept_rate=%.3f tokens_per_round=%.2f "
              "draft_ms=%.1f verify_ms=%.1f",
              pair.target_name.c_str(), pair.draft_layers, kBlock, median(accept), median(per_round), median(draft_ms),
              median(verify_ms));
  if (rollback) std::printf(" rollback_ms=%.1f", median(rollback_ms));
  std::printf(" drafted_tps=%.2f plain_tps=%.2f speedup=%.2f\n", median(drafted_tps), median(plain_tps),
              median(drafted_tps) / median(plain_tps));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  size_t runs = 3;
  bool keep = false;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "tessel-speculative-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else if (!arg.empty() && arg[0] != '-') {
      work = arg;
    } else {
      std::fprintf(stderr, "usage: speculative_bench [--case gemma4|qwen35] [--runs N] [--keep] [work folder]\n");
      return 2;
    }
  }
  common::set_min_log_level(common::LogLevel::Warn);
  std::filesystem::create_directories(work);
  if (only.empty() || only == "gemma4") run_case(gemma4_pair(work, keep), runs, false);
  if (only.empty() || only == "qwen35") run_case(qwen35_pair(work, keep), runs, true);
  if (!keep) std::filesystem::remove_all(work);
  return 0;
}
