// Speculative decoding against plain greedy decoding of the same verifier, same prompt and
// budget. Each pair is a target and a draft made of the target's first layers with the same
// embedding and head; the target's later layers are made near-silent (their residual branches
// scaled by 1e-3) so that acceptance is high and known.
//
//   pair_speedup_bench [--case gemma4|qwen35] [--runs N] [--keep] [--device cpu|gpu] [--profile] [work folder]
//   pair_speedup_bench --target DIR --draft DIR [--kv-quant TYPE] [--runs N] [--device cpu|gpu]
//
// With --target and --draft the pair is the two model folders as they load (a published pair,
// say), each run on one of a few chat prompts written with the target's tokenizer (or, without
// one, the ids below), over caches of --kv-quant (default none; k8v8 is the server's default).
// TESSEL_CPU_THREADS sets the worker threads.
//
// gemma4: the decode benchmark's gemma4-half in affine 4-bit (group 64), draft = its first 2
// layers; the branches are scaled through the post-attention and post-feed-forward norm weights
// (the sandwich norms would undo a scaled projection). qwen35: the decode benchmark's qwen35-moe
// cut to 16 layers with a dense MLP in place of the experts, in bf16; draft = its first 4
// layers; the branches are scaled through the mixers' output projections and the MLPs' down
// projections. Each run makes one plain and one speculative generation, in alternating order.
// One line per case (medians over the runs):
//   speculative kind=pair target=gemma4-half draft_layers=2 block=4 accept_rate=... tokens_per_round=... draft_ms=...
//     verify_ms=... spec_tps=... plain_tps=... speedup=... whole_run_speedup=... plain_prefill_ms=...
//     spec_prefill_ms=... plain_step_ms=...
// spec_tps and plain_tps are generation speeds, as a decode benchmark's token rate counts them:
// the generated tokens over the run's time less its prompt prefill, each side timed the same way
// (the plain prefill also picks the first token, which the plain side keeps); speedup is their
// ratio. whole_run_speedup compares the whole runs, the prefill both share included. The qwen35
// line adds rollback_ms. --keep writes a model folder only when it is missing and keeps it for
// the next run. Every model runs on the gpu device, all the worker threads, as the server and the
// decode benchmark run them; --device cpu takes the CPU device's half of them instead. --profile
// times, after the prompt, one draft step, one verify pass of block + 1 tokens and one plain step
// of the target (interleaved, each cut back afterwards), and prints the runtime's time per
// operation kind of each:
//   profile case=... phase=draft_step|verify|plain_step op=... calls=... ms=...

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
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/runtime.h"
#include "tessel/mlx/profile.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/arch/loader.h"
#include "tessel/tokenizer/tokenizer.h"
#include "testkit/model_folder.h"

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;
constexpr size_t kPrompt = 128;
constexpr size_t kGenerate = 64;
constexpr size_t kBlock = 4;
// The device every model runs on: gpu (every worker, the server's default device and the decode
// benchmark's) or, with --device cpu, half the worker threads.
mlx::Device g_device = mlx::Device::Gpu;

mlx::Array scaled(const mlx::Array& a, float factor) {
  const auto scale = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&factor), sizeof(float)), {1},
                                            mlx::Dtype::F32)
                         .value();
  auto product = mlx::ops::arith::multiply(a, scale, g_device).value();
  return product.astype(a.dtype(), g_device).value();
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
  std::vector<std::vector<uint32_t>> prompts;  // one per run, in turn; empty: the ids below
};

// The pair of two model folders, with chat prompts when the target has a tokenizer.
Pair loaded_pair(const std::filesystem::path& target, const std::filesystem::path& draft) {
  auto load = [](const std::filesystem::path& dir) {
    auto model = models::arch::load_model(dir, g_device == mlx::Device::Gpu);
    if (!model.ok()) {
      std::fprintf(stderr, "pair_speedup_bench: %s: %s\n", dir.c_str(), model.error().display().c_str());
      std::exit(1);
    }
    return std::make_shared<const models::arch::Architecture>(std::move(model).value());
  };
  Pair pair{target.filename().string() + "+" + draft.filename().string(), 0, load(target), load(draft), {}};
  pair.draft_layers = pair.draft->num_hidden_layers();
  auto tokenizer = tokenizer::Tokenizer::from_file(target / "tokenizer.json");
  if (!tokenizer.ok()) return pair;
  for (const char* q : {"Explain in a few sentences why the sky is blue.", "Write a short story about a lighthouse.",
                        "List the planets of the solar system with one fact about each.",
                        "Describe how bread is made, step by step."}) {
    const std::string text = "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging "
                             "Face<|im_end|>\n<|im_start|>user\n" + std::string(q) +
                             "<|im_end|>\n<|im_start|>assistant\n";
    if (auto ids = (*tokenizer)->encode(text); ids.ok()) pair.prompts.push_back(*ids);
  }
  return pair;
}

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

void run_case(const Pair& pair, size_t runs, bool rollback, const kv_quant::KvQuant& quant) {
  std::vector<uint32_t> prompt(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % 50000);
  models::speculative::SpeculativeDispatcher dispatcher(pair.target, pair.draft, g_device);
  // Load-time work, as load_speculative does it.
  models::speculative::prepare_cold_rows(dispatcher.draft(), dispatcher.draft_rows(), {}, g_device).value();
  std::vector<double> plain_tps, spec_tps, accept, per_round, draft_ms, verify_ms, rollback_ms, plain_prefill_ms,
      plain_step_ms, spec_prefill_ms, speedup, whole_run_speedup;
  // Tokens per second of a run: over its whole time, and over the time after its prompt prefill.
  struct Rates {
    double whole = 0.0, generation = 0.0;
  };
  const auto rates = [](size_t tokens, double seconds, double prefill_ms) {
    return Rates{tokens / seconds, tokens / std::max(1e-9, seconds - prefill_ms / 1e3)};
  };
  for (size_t run = 0; run < runs; ++run) {
    if (pair.prompts.empty()) prompt[0] = static_cast<uint32_t>(run + 1);
    else prompt = pair.prompts[run % pair.prompts.size()];
    // One plain and one speculative generation; which goes first alternates, so a machine that
    // grows busier or quieter during a run does not favour one of them.
    Rates plain_rates, spec_rates;
    std::vector<models::ProbeStep> plain;
    auto run_plain = [&] {
      models::GenerateArgs args;
      args.prompt = prompt;
      args.max_tokens = kGenerate;
      args.device = g_device;
      common::LogCapture plain_logs;
      const auto start = Clock::now();
      plain = pair.target->generate_greedy(args, quant).value();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      for (const auto& event : plain_logs.find("decode_profile")) {
        plain_prefill_ms.push_back(field(event, "prefill_ms"));
        plain_step_ms.push_back(field(event, "step_total_ms") / std::max(1.0, field(event, "n_steps")));
        plain_rates = rates(plain.size(), seconds, plain_prefill_ms.back());
      }
    };
    std::vector<models::ProbeStep> drafted;
    auto run_spec = [&] {
      models::speculative::SpecRequest request;
      request.prompt = prompt;
      request.max_tokens = kGenerate;
      request.k = kBlock;
      request.kv_quant = quant;
      common::LogCapture logs;
      const auto start = Clock::now();
      drafted = dispatcher.spec_generate_greedy(request).value();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      for (const auto& event : logs.find("spec_generate_greedy_cached: done")) {
        accept.push_back(field(event, "accept_rate"));
        per_round.push_back(field(event, "emitted") / std::max(1.0, field(event, "rounds")));
        draft_ms.push_back(field(event, "draft_ms"));
        verify_ms.push_back(field(event, "verifier_ms"));
        rollback_ms.push_back(field(event, "rollback_ms"));
        spec_prefill_ms.push_back(field(event, "prefill_ms"));
        spec_rates = rates(drafted.size(), seconds, spec_prefill_ms.back());
      }
    };
    if (run % 2 == 0) {
      run_plain();
      run_spec();
    } else {
      run_spec();
      run_plain();
    }
    plain_tps.push_back(plain_rates.generation);
    spec_tps.push_back(spec_rates.generation);
    speedup.push_back(plain_rates.generation > 0.0 ? spec_rates.generation / plain_rates.generation : 0.0);
    whole_run_speedup.push_back(plain_rates.whole > 0.0 ? spec_rates.whole / plain_rates.whole : 0.0);
    bool same = drafted.size() == plain.size();
    for (size_t i = 0; same && i < drafted.size(); ++i) same = drafted[i].token_id == plain[i].token_id;
    if (!same) std::printf("warning: speculative tokens differ from plain greedy in run %zu\n", run);
  }
  std::printf("speculative kind=pair target=%s draft_layers=%zu block=%zu kv_quant=%s threads=%d accept_rate=%.3f "
              "tokens_per_round=%.2f draft_ms=%.1f verify_ms=%.1f",
              pair.target_name.c_str(), pair.draft_layers, kBlock, quant.fmt().c_str(), mlx::memory::worker_threads(),
              median(accept), median(per_round), median(draft_ms), median(verify_ms));
  if (rollback) std::printf(" rollback_ms=%.1f", median(rollback_ms));
  // The speedups are medians of each run's own ratio: the two generations of a run meet the same
  // load, which moves the absolute figures of a shared machine from run to run.
  std::printf(" spec_tps=%.2f plain_tps=%.2f speedup=%.2f whole_run_speedup=%.2f", median(spec_tps),
              median(plain_tps), median(speedup), median(whole_run_speedup));
  std::printf(" plain_prefill_ms=%.1f spec_prefill_ms=%.1f plain_step_ms=%.2f\n", median(plain_prefill_ms),
              median(spec_prefill_ms), median(plain_step_ms));
  std::fflush(stdout);
}

void print_profile(const std::string& name, const char* phase, const mlx::profile::Figures& f, double ms_total,
                   size_t calls) {
  auto ops = f.ops;
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.nanoseconds > b.nanoseconds; });
  double inside = 0.0;
  for (const auto& op : ops) {
    inside += static_cast<double>(op.nanoseconds) / 1e6;
    if (static_cast<double>(op.nanoseconds) / 1e6 / calls < 0.01) continue;
    std::printf("profile case=%s phase=%s op=%s calls=%.1f ms=%.3f\n", name.c_str(), phase, op.name.c_str(),
                static_cast<double>(op.calls) / calls, static_cast<double>(op.nanoseconds) / 1e6 / calls);
  }
  const double threads = std::max(1, mlx::memory::worker_threads());
  std::printf("profile case=%s phase=%s ms=%.3f outside_runtime_ms=%.3f parallel_jobs=%.1f pool_overhead_ms=%.3f\n",
              name.c_str(), phase, ms_total / calls, std::max(0.0, ms_total - inside) / calls,
              static_cast<double>(f.parallel_jobs) / calls,
              static_cast<double>(f.pool_idle_nanoseconds) / threads / 1e6 / calls);
}

// One phase's forward on caches that are cut back to where they were afterwards.
struct Phase {
  const char* name;
  const models::arch::Architecture* model;
  models::speculative::ModelCaches* caches;
  size_t tokens;
  std::vector<double> ms;
  mlx::profile::Figures figures;
};

void profile_case(const Pair& pair, size_t runs) {
  std::vector<uint32_t> prompt(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % 50000);
  const kv_quant::KvQuant quant(kv_quant::KvQuant::Kind::None);
  auto target = models::speculative::make_model_caches(*pair.target, quant, 4096).value();
  auto draft = models::speculative::make_model_caches(*pair.draft, quant, 4096).value();
  models::speculative::prefill_chunked(*pair.target, prompt, target.kv, target.lin_ptr(), g_device).value();
  models::speculative::prefill_chunked(*pair.draft, prompt, draft.kv, draft.lin_ptr(), g_device).value();
  std::vector<Phase> phases = {{"draft_step", pair.draft.get(), &draft, 1, {}, {}},
                               {"verify", pair.target.get(), &target, kBlock + 1, {}, {}},
                               {"plain_step", pair.target.get(), &target, 1, {}, {}}};
  namespace prof = mlx::profile;
  for (size_t run = 0; run < runs + 1; ++run) {
    for (auto& phase : phases) {
      std::vector<uint32_t> ids(phase.tokens);
      for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((run * 31 + i * 977 + 5) % 50000);
      auto snapshot = models::speculative::snapshot_lin(phase.caches->lin_ptr()).value();
      prof::reset();
      prof::set_enabled(run > 0);  // the first round warms the caches and buffers
      const auto start = Clock::now();
      auto logits = phase.model->forward_seq_last_k_with_cache(ids, ids.size(), phase.caches->kv,
                                                               phase.caches->lin_ptr(), g_device)
                        .value();
      (void)models::speculative::argmax_ids(logits, g_device).value();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      prof::set_enabled(false);
      if (run > 0) {
        phase.ms.push_back(ms);
        const auto f = prof::read();
        for (const auto& op : f.ops) {
          auto it = std::find_if(phase.figures.ops.begin(), phase.figures.ops.end(),
                                 [&](const auto& o) { return o.name == op.name; });
          if (it == phase.figures.ops.end()) {
            phase.figures.ops.push_back(op);
          } else {
            it->calls += op.calls;
            it->nanoseconds += op.nanoseconds;
          }
        }
        phase.figures.parallel_jobs += f.parallel_jobs;
        phase.figures.job_wall_nanoseconds += f.job_wall_nanoseconds;
        phase.figures.pool_idle_nanoseconds += f.pool_idle_nanoseconds;
      }
      models::speculative::restore_and_replay_lin(*phase.model, phase.caches->kv, phase.caches->lin_ptr(),
                                                  std::move(snapshot), ids, 0, g_device)
          .value();
    }
  }
  for (const auto& phase : phases) {
    double total = 0.0;
    for (double v : phase.ms) total += v;
    print_profile(pair.target_name, phase.name, phase.figures, total, phase.ms.size());
    std::printf("profile case=%s phase=%s median_ms=%.3f\n", pair.target_name.c_str(), phase.name, median(phase.ms));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  std::filesystem::path target, draft;
  std::string kv = "none";
  size_t runs = 3;
  bool keep = false, profile = false;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "tessel-speculative-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--device" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "cpu" || std::string(argv[i + 1]) == "gpu")) {
      g_device = std::string(argv[++i]) == "gpu" ? mlx::Device::Gpu : mlx::Device::Cpu;
    } else if (arg == "--profile") {
      profile = true;
    } else if (arg == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--draft" && i + 1 < argc) {
      draft = argv[++i];
    } else if (arg == "--kv-quant" && i + 1 < argc) {
      kv = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      work = arg;
    } else {
      std::fprintf(stderr,
                   "usage: pair_speedup_bench [--case gemma4|qwen35] [--runs N] [--keep] [--device cpu|gpu] "
                   "[--profile] [work folder]\n"
                   "       pair_speedup_bench --target DIR --draft DIR [--kv-quant TYPE] [--runs N] [--device cpu|gpu]\n");
      return 2;
    }
  }
  common::set_min_log_level(common::LogLevel::Warn);
  if (g_device == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
  auto quant = kv_quant::kv_quant_from_str(kv);
  if (!quant) {
    std::fprintf(stderr, "pair_speedup_bench: %s\n", quant.error().message().c_str());
    return 2;
  }
  const auto run = [&](const Pair& pair, bool rollback) {
    if (profile) profile_case(pair, runs);
    else run_case(pair, runs, rollback, *quant);
  };
  if (!target.empty() && !draft.empty()) {
    run(loaded_pair(target, draft), true);
    return 0;
  }
  std::filesystem::create_directories(work);
  if (only.empty() || only == "gemma4") run(gemma4_pair(work, keep), false);
  if (only.empty() || only == "qwen35") run(qwen35_pair(work, keep), true);
  if (!keep) std::filesystem::remove_all(work);
  return 0;
}
