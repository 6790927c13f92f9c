// The round costs of the Qwen3.5 drafter heads (MTP sidecar, DFlash, EAGLE-3) on a Qwen3.5
// hybrid of the decode benchmark's width: random drafters cannot show real acceptance, so each
// kind reports what one round costs (drafting, the verifier's block pass, the rollback of a
// rejected block) next to one plain decode step, and the share of drafts a round would need to
// accept to break even with plain decoding:
//   breakeven_accept = (round_ms / plain_step_ms - 1) / (block - 1)
// The verifier is the qwen35-moe shape cut to 16 layers with a dense MLP, in bf16 (the
// speculative benchmark's folder). EAGLE-3's drafter has a hot vocabulary of 32000 ids; its line
// adds the verify pass over those rows against the pass over the whole vocabulary, each over a
// block of 5 at the same context.
//
//   drafter_heads_bench [--kind mtp|dflash|eagle3] [--runs N] [--keep] [--device cpu|gpu] [--profile] [work folder]
//
// --device gpu runs every model on all the worker threads (the server's default device) instead of
// the CPU device's half of them. --profile adds, for EAGLE-3's two verify passes, the runtime's
// time per operation kind, and a line per run with the passes' stages timed one by one:
//   stages kind=eagle3 layers_ms=... hot_head_ms=... hot_argmax_ms=... full_vocab_check_ms=...
//     full_head_ms=... full_argmax_ms=...
// One line per kind (medians over the interleaved runs):
//   speculative kind=mtp block=5 draft_ms_per_round=... verify_ms_per_round=... rollback_ms_per_round=...
//     plain_step_ms=... verify_steps=... breakeven_accept=...
// verify_steps is the verify pass in plain steps, the median of each run's ratio to a plain step
// measured just before it (as hot_ratio is of each run's two passes).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../common/qwen35_moe_recipe.h"
#include "common/log.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/profile.h"
#include "tessel/mlx/runtime.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/speculative/dflash.h"
#include "tessel/models/speculative/eagle3.h"
#include "tessel/models/speculative/mtp.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"
#include "testkit/drafter_folders.h"
#include "testkit/model_folder.h"

namespace {

using namespace tessel;
namespace speculative = models::speculative;
using Clock = std::chrono::steady_clock;
constexpr size_t kPrompt = 128;
constexpr size_t kGenerate = 64;
constexpr size_t kBlock = 5;
// The device every model runs on: cpu (half the worker threads, the default) or, with
// --device gpu, every worker as the server's default device has.
mlx::Device g_device = mlx::Device::Cpu;
const kv_quant::KvQuant kQuant(kv_quant::KvQuant::Kind::None);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double field(const common::LogEvent& event, const std::string& name) {
  const std::string* value = event.field(name);
  return value != nullptr ? std::stod(*value) : 0.0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

testkit::ModelFolderRecipe verifier_recipe() {
  testkit::ModelFolderRecipe recipe;
  set_qwen35_moe(recipe);
  recipe.shape.num_layers = 16;
  recipe.shape.intermediate_size = 2816;
  recipe.qwen3_5.num_experts = 0;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shards = 2;
  recipe.keep_values = false;
  return recipe;
}

struct Bench {
  std::shared_ptr<const models::arch::Architecture> verifier;
  std::optional<speculative::MtpDrafter> mtp;
  std::shared_ptr<const speculative::DFlashDrafter> dflash;
  std::optional<speculative::Eagle3Drafter> eagle3;
  std::vector<uint32_t> prompt;
};

template <class Write>
void write_once(const std::filesystem::path& dir, bool keep, Write&& write) {
  if (keep && std::filesystem::exists(dir / "config.json")) return;
  write(dir);
}

Bench load(const std::filesystem::path& work, bool keep) {
  Bench b;
  const testkit::ModelFolderRecipe recipe = verifier_recipe();
  const auto verifier_dir = work / "qwen35-dense-bf16";
  if (!keep || !std::filesystem::exists(verifier_dir / "model.safetensors.index.json"))
    testkit::write_model_folder(verifier_dir, recipe);
  b.verifier = std::make_shared<const models::arch::Architecture>(
      models::arch::load_model(verifier_dir, false).value());
  const uint64_t hidden = recipe.shape.hidden_size;

  write_once(work / "mtp-head", keep, [&](const std::filesystem::path& dir) {
    testkit::MtpSidecarRecipe r;
    r.verifier = recipe;
    r.verifier.qwen3_5.num_experts = 8;
    r.block_size = kBlock;
    testkit::write_mtp_sidecar_folder(dir, r);
  });
  b.mtp = speculative::MtpDrafter::load(work / "mtp-head", hidden, g_device).value();

  write_once(work / "dflash-head", keep, [&](const std::filesystem::path& dir) {
    testkit::DFlashRecipe r;
    r.hidden_size = static_cast<uint32_t>(hidden);
    r.num_heads = 8;
    r.num_kv_heads = 2;
    r.head_dim = 128;
    r.intermediate_size = 1024;
    r.block_size = kBlock;
    r.target_layer_ids = {3, 7, 11};
    testkit::write_dflash_folder(dir, r);
  });
  b.dflash = speculative::load_dflash(work / "dflash-head", hidden, g_device).value();

  write_once(work / "eagle3-head", keep, [&](const std::filesystem::path& dir) {
    testkit::Eagle3Recipe r;
    r.hidden_size = static_cast<uint32_t>(hidden);
    r.num_heads = 8;
    r.num_kv_heads = 2;
    r.head_dim = 128;
    r.intermediate_size = 2816;
    r.vocab_size = recipe.shape.vocab_size;
    r.draft_vocab_size = 32000;
    for (int64_t i = 0; i < 32000; ++i) r.d2t.push_back(3 * i);  // spread over the vocabulary
    r.aux_layer_ids = {2, 8, 15};
    testkit::write_eagle3_folder(dir, r);
  });
  b.eagle3 = speculative::load_eagle3(work / "eagle3-head", hidden, recipe.shape.vocab_size, {}, g_device).value();
  // Load-time work, as the engine does it when it loads the drafter.
  speculative::prepare_hot_head(*b.verifier, *b.eagle3, g_device).value();
  speculative::prepare_cold_rows(*b.verifier, *b.eagle3->cold_rows, b.eagle3->hot_ids, g_device).value();

  b.prompt.resize(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) b.prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % 50000);
  return b;
}

struct Costs {
  std::vector<double> draft, verify, rollback, block;
  // A plain decode step measured next to each run of the kind, and the run's verify pass in
  // plain steps: the two meet the same load, which moves either alone from run to run.
  std::vector<double> plain, verify_steps;
};

speculative::DrafterRequest request_of(const std::vector<uint32_t>& prompt) {
  speculative::DrafterRequest r;
  r.base.prompt = prompt;
  r.base.max_tokens = kGenerate;
  r.base.kv_quant = kQuant;
  r.block_size = kBlock;
  return r;
}

void record(const common::LogCapture& logs, const std::string& done, double plain_ms, Costs& costs) {
  for (const auto& e : logs.find(done)) {
    const double rounds = std::max(1.0, field(e, "rounds"));
    costs.draft.push_back(field(e, "draft_ms") / rounds);
    costs.verify.push_back(field(e, "verifier_ms") / rounds);
    costs.rollback.push_back(field(e, "rollback_ms") / rounds);
    costs.block.push_back(field(e, "total_draft") / rounds + 1.0);
    costs.plain.push_back(plain_ms);
    costs.verify_steps.push_back(plain_ms > 0.0 ? costs.verify.back() / plain_ms : 0.0);
  }
}

double plain_step_ms(const Bench& b) {
  common::LogCapture logs;
  models::GenerateArgs args;
  args.prompt = b.prompt;
  args.max_tokens = kGenerate;
  args.device = g_device;
  (void)b.verifier->generate_greedy(args, kQuant).value();
  for (const auto& e : logs.find("decode_profile"))
    return field(e, "step_total_ms") / std::max(1.0, field(e, "n_steps"));
  return 0.0;
}

// The verify pass of a block of kBlock tokens at the prompt's context, over the hot rows (with
// one full-vocabulary row) and over the whole vocabulary; the caches are brought back after each.
// With --profile the runtime's time per operation kind of each pass is summed into these.
bool g_profile = false;
mlx::profile::Figures g_hot_figures, g_full_figures;

void add_figures(mlx::profile::Figures& into, const mlx::profile::Figures& f) {
  for (const auto& op : f.ops) {
    auto it = std::find_if(into.ops.begin(), into.ops.end(), [&](const auto& o) { return o.name == op.name; });
    if (it == into.ops.end()) {
      into.ops.push_back(op);
    } else {
      it->calls += op.calls;
      it->nanoseconds += op.nanoseconds;
    }
  }
  into.parallel_jobs += f.parallel_jobs;
  into.pool_idle_nanoseconds += f.pool_idle_nanoseconds;
}

void print_figures(const char* pass, const mlx::profile::Figures& f, double passes) {
  auto ops = f.ops;
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.nanoseconds > b.nanoseconds; });
  for (const auto& op : ops) {
    const double ms = static_cast<double>(op.nanoseconds) / 1e6 / passes;
    if (ms >= 0.05)
      std::printf("profile kind=eagle3 pass=%s op=%s calls=%.1f ms=%.3f\n", pass, op.name.c_str(),
                  static_cast<double>(op.calls) / passes, ms);
  }
  const double threads = std::max(1, mlx::memory::worker_threads());
  std::printf("profile kind=eagle3 pass=%s parallel_jobs=%.1f pool_overhead_ms=%.3f\n", pass,
              static_cast<double>(f.parallel_jobs) / passes,
              static_cast<double>(f.pool_idle_nanoseconds) / threads / 1e6 / passes);
}

// With --profile, the stages of the two verify passes timed one by one (each result evaluated
// before the next starts), medians over the reps: the layers (the same in both passes), the
// hot rows' product and arg-max, the one full-vocabulary check, and the full head's product and
// arg-max.
void stage_breakdown(const Bench& b, speculative::ModelCaches& caches, const std::vector<uint32_t>& block,
                     std::span<const uint32_t> drafts) {
  std::map<std::string, std::vector<double>> ms;
  for (int rep = 0; rep < 5; ++rep) {
    speculative::LinSnapshot snapshot = speculative::snapshot_lin(caches.lin_ptr()).value();
    auto start = Clock::now();
    auto v = b.verifier
                 ->forward_verify_capture_hot(block, kBlock, b.eagle3->aux_layer_ids, caches.kv, caches.lin_ptr(),
                                              g_device)
                 .value();
    v.final_hidden.eval().value();
    v.captured.eval().value();
    ms["layers"].push_back(ms_since(start));
    start = Clock::now();
    mlx::Array hot_logits =
        b.verifier->hot_logits_from_final_hidden(v.final_hidden, *b.eagle3->hot_ids_array, g_device).value();
    hot_logits.eval().value();
    ms["hot_head"].push_back(ms_since(start));
    start = Clock::now();
    (void)speculative::argmax_ids(hot_logits, g_device).value();
    ms["hot_argmax"].push_back(ms_since(start));
    start = Clock::now();
    (void)speculative::hot_row_targets(*b.verifier, *b.eagle3, v.final_hidden, drafts, g_device).value();
    ms["hot_targets"].push_back(ms_since(start));
    start = Clock::now();
    mlx::Array logits = b.verifier->logits_from_hidden(v.final_hidden, g_device).value();
    logits.eval().value();
    ms["full_head"].push_back(ms_since(start));
    start = Clock::now();
    (void)speculative::argmax_ids(logits, g_device).value();
    ms["full_argmax"].push_back(ms_since(start));
    speculative::restore_and_replay_lin(*b.verifier, caches.kv, caches.lin_ptr(), std::move(snapshot), block, 0,
                                        g_device)
        .value();
  }
  // hot_targets is the whole hot step (product, arg-max, the check); the check alone is what it
  // adds to the other two.
  const double check = median(ms["hot_targets"]) - median(ms["hot_head"]) - median(ms["hot_argmax"]);
  std::printf(
      "stages kind=eagle3 layers_ms=%.2f hot_head_ms=%.2f hot_argmax_ms=%.2f full_vocab_check_ms=%.2f "
      "full_head_ms=%.2f full_argmax_ms=%.2f\n",
      median(ms["layers"]), median(ms["hot_head"]), median(ms["hot_argmax"]), check, median(ms["full_head"]),
      median(ms["full_argmax"]));
}

std::pair<double, double> hot_and_full_verify_ms(const Bench& b) {
  auto caches = speculative::make_model_caches(*b.verifier, kQuant, 4096).value();
  speculative::prefill_chunked(*b.verifier, b.prompt, caches.kv, caches.lin_ptr(), g_device).value();
  const std::vector<uint32_t> block(b.prompt.begin(), b.prompt.begin() + kBlock);
  const std::span<const uint32_t> drafts(block.begin() + 1, block.end());
  auto timed = [&](const std::function<void()>& pass, mlx::profile::Figures& figures) {
    speculative::LinSnapshot snapshot = speculative::snapshot_lin(caches.lin_ptr()).value();
    mlx::profile::reset();
    mlx::profile::set_enabled(g_profile);
    const auto start = Clock::now();
    pass();
    const double ms = ms_since(start);
    mlx::profile::set_enabled(false);
    if (g_profile) add_figures(figures, mlx::profile::read());
    speculative::restore_and_replay_lin(*b.verifier, caches.kv, caches.lin_ptr(), std::move(snapshot), block, 0,
                                 g_device)
        .value();
    return ms;
  };
  std::vector<double> hot, full;
  if (g_profile) stage_breakdown(b, caches, block, drafts);
  for (int rep = 0; rep < 5; ++rep) {
    hot.push_back(timed([&] {
      auto v = b.verifier
                   ->forward_verify_capture_hot(block, kBlock, b.eagle3->aux_layer_ids, caches.kv,
                                                caches.lin_ptr(), g_device)
                   .value();
      (void)speculative::hot_row_targets(*b.verifier, *b.eagle3, v.final_hidden, drafts, g_device).value();
    }, g_hot_figures));
    full.push_back(timed([&] {
      auto v = b.verifier
                   ->forward_verify_capture(block, kBlock, b.eagle3->aux_layer_ids, caches.kv,
                                            caches.lin_ptr(), g_device)
                   .value();
      (void)speculative::argmax_ids(v.logits, g_device).value();
    }, g_full_figures));
  }
  return {median(hot), median(full)};
}

void print(const char* kind, const Costs& c, const std::string& extra) {
  const double plain = median(c.plain);
  const double block = median(c.block);
  const double round = median(c.draft) + median(c.verify) + median(c.rollback);
  const double breakeven =
      block > 1.0 && plain > 0.0 ? std::max(0.0, (round / plain - 1.0) / (block - 1.0)) : 0.0;
  std::printf(
      "speculative kind=%s block=%.1f draft_ms_per_round=%.2f verify_ms_per_round=%.2f rollback_ms_per_round=%.2f "
      "plain_step_ms=%.2f verify_steps=%.2f breakeven_accept=%.2f%s\n",
      kind, block, median(c.draft), median(c.verify), median(c.rollback), plain, median(c.verify_steps), breakeven,
      extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  size_t runs = 3;
  bool keep = false;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "tessel-drafter-heads-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--kind" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--profile") {
      g_profile = true;
    } else if (arg == "--device" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "cpu" || std::string(argv[i + 1]) == "gpu")) {
      g_device = std::string(argv[++i]) == "gpu" ? mlx::Device::Gpu : mlx::Device::Cpu;
    } else if (!arg.empty() && arg[0] != '-') {
      work = arg;
    } else {
      std::fprintf(
          stderr,
          "usage: drafter_heads_bench [--kind mtp|dflash|eagle3] [--runs N] [--keep] [--device cpu|gpu] "
          "[--profile] [work folder]\n");
      return 2;
    }
  }
  common::set_min_log_level(common::LogLevel::Warn);
  if (g_device == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
  std::filesystem::create_directories(work);
  Bench b = load(work, keep);
  auto wanted = [&](const char* kind) { return only.empty() || only == kind; };
  std::map<std::string, Costs> costs;
  std::vector<double> hot, full, hot_ratio;
  for (size_t run = 0; run < runs; ++run) {
    b.prompt[0] = static_cast<uint32_t>(run + 1);
    const speculative::DrafterRequest request = request_of(b.prompt);
    if (wanted("mtp")) {
      const double plain = plain_step_ms(b);
      common::LogCapture logs;
      (void)speculative::mtp_generate_greedy(*b.verifier, *b.mtp, request, g_device).value();
      record(logs, "mtp_generate_greedy: done", plain, costs["mtp"]);
    }
    if (wanted("dflash")) {
      const double plain = plain_step_ms(b);
      common::LogCapture logs;
      (void)speculative::dflash_generate_greedy(*b.verifier, *b.dflash, request, g_device).value();
      record(logs, "dflash_generate_greedy: done", plain, costs["dflash"]);
    }
    if (wanted("eagle3")) {
      const double plain = plain_step_ms(b);
      common::LogCapture logs;
      (void)speculative::eagle3_generate_greedy(*b.verifier, *b.eagle3, request, g_device).value();
      record(logs, "eagle3_generate_greedy: done", plain, costs["eagle3"]);
      const auto [h, f] = hot_and_full_verify_ms(b);
      hot.push_back(h);
      full.push_back(f);
      hot_ratio.push_back(f > 0.0 ? h / f : 0.0);
    }
  }
  for (const char* kind : {"mtp", "dflash", "eagle3"}) {
    if (!wanted(kind)) continue;
    std::string extra;
    if (std::string(kind) == "eagle3") {
      char text[128];
      std::snprintf(text, sizeof text, " hot_verify_ms=%.2f full_verify_ms=%.2f hot_ratio=%.2f", median(hot),
                    median(full), median(hot_ratio));
      extra = text;
    }
    print(kind, costs[kind], extra);
  }
  if (g_profile && !hot.empty()) {
    print_figures("hot_verify", g_hot_figures, 5.0 * static_cast<double>(hot.size()));
    print_figures("full_verify", g_full_figures, 5.0 * static_cast<double>(full.size()));
  }
  if (!keep) std::filesystem::remove_all(work);
  return 0;
}
