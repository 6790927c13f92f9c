// The softmax-mass recipe (head_budgets.json v2): a long-context prompt set through a Qwen3
// model with the softmax-mass sink attached; per layer and query head the largest number of
// keys any prompt's last query needs to cover the target mass.

#include <chrono>
#include <cstdio>
#include <iostream>

#include "common/float_format.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "calibration_text.h"
#include "tessel/loader/config.h"
#include "tessel/loader/head_budgets.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using calibration_text::Clock;
using calibration_text::one_decimal;
using calibration_text::seconds_since;
using common::LogField;

constexpr const char* kTarget = "tessel::commands::kv_calibrate";
constexpr const char* kPrefix = "kv-calibrate --recipe softmax_mass: ";
// Token limit handed to usable_prompts for the prompt set.
constexpr size_t kTokenCap = 8192;

// Puts the recipe's prefix on refusals, so they can be told from errors that the called helpers
// pass up.
CommandError refused(std::string text) { return CommandError(kPrefix + std::move(text)); }

// Records only the last part of the path, so the budget file does not reveal the directory layout:
// /data/sets/long.json becomes long.json. A path ending in a slash, or in a dot entry, has no
// usable name and gives "unknown". The name is made valid UTF-8 because file names need not be.
std::string provenance_label(const fs::path& prompts) {
  const std::string name = prompts.filename().string();
  if (name.empty() || name == "." || name == "..") return "unknown";
  return common::utf8_lossy(name);
}

}  // namespace

// Runs in three stages: cheap checks on arguments and files, one prefill per prompt with a shared
// sink collecting the measurements, then a single write of the result. Any failure returns before
// the write, so a run that breaks off midway does not save partial budgets.
CommandResult<void> run_softmax_mass(const fs::path& model, const std::optional<fs::path>& out_path,
                                     const std::optional<fs::path>& prompts_path, float mass_threshold,
                                     uint32_t floor, const CalibrationEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; a path that cannot be
  // examined is reported as missing.
  if (!fs::is_regular_file(model / "config.json", ec)) return common::fail(refused(model.string() + " is missing config.json"));
  // The negated test also refuses NaN. Both ends are allowed, so 0.5 and 1.0 pass.
  if (!(mass_threshold >= 0.5f && mass_threshold <= 1.0f)) {
    return common::fail(
        refused("--mass-threshold must be in [0.50, 1.00], got " + common::format_f32_plain(mass_threshold)));
  }
  if (floor == 0) return common::fail(refused("--target-mass-budget-floor must be >= 1"));
  // An explicit path is taken as it is, with no fallback if reading it fails. Otherwise the
  // long-context set is looked for first, and the default set only when that is not found.
  std::optional<fs::path> prompts = prompts_path;
  if (!prompts) prompts = resolve_prompts_path(model, "calibration_long_context.json");
  if (!prompts) prompts = resolve_prompts_path(model, "calibration_default.json");
  if (!prompts) {
    return common::fail(refused(
        "no --prompts supplied and prompts/calibration_long_context.json (or calibration_default.json) not found by "
        "walking up from cwd"));
  }
  const LoadedPromptSet set = TRY(read_prompt_set(*prompts));
  if (set.set.prompts.empty()) return common::fail(refused("prompt set is empty"));
  // Hashes the bytes of the file rather than the parsed prompts, so even a change in white space
  // gives a different fingerprint in the record.
  const std::string sha = common::sha256_hex(set.bytes);
  const std::string provenance = provenance_label(*prompts);
  const fs::path output = out_path ? *out_path : model / "head_budgets.json";

  out << "tessel kv-calibrate --recipe softmax_mass:\n  model:     " << model.string() << "\n  prompts:   "
      << prompts->string() << " (" << set.set.prompts.size() << " prompts)\n  target:    "
      << common::format_f32_plain(mass_threshold) << "\n  floor:     " << floor << "\n  output:    "
      << output.string() << "\n\n";
  if (!set.set.description.empty()) out << "  description: " << set.set.description << "\n\n";
  // Flushed so that the header is visible before the slow steps begin.
  out.flush();

  // Done before the model is loaded, so that a prompt set that fails here does not cost a load.
  const std::vector<std::vector<uint32_t>> usable = TRY(usable_prompts(model, set.set, kTokenCap, "softmax_mass"));

  const auto load_start = Clock::now();
  const models::arch::Architecture loaded = TRY(load_qwen3_for_calibration(model, env));
  const double load_secs = seconds_since(load_start);
  // A reference into loaded, which must therefore stay alive until the measurement ends. The
  // dereference has no check of its own and relies on load_qwen3_for_calibration yielding a Qwen3
  // text model.
  const models::qwen3::Qwen3Text& qwen = *loaded.model_if<models::qwen3::Qwen3Text>();
  const size_t layers = qwen.layers.size();
  const size_t hq = qwen.config.num_attention_heads, hkv = qwen.config.num_key_value_heads;
  const size_t d = qwen.config.head_dim;
  // Zero KV heads would divide by zero below; such a configuration is refused.
  if (hkv == 0) return common::fail(refused("the model has no KV heads (n_kv_heads=0)"));
  // Query heads share KV heads in equal groups, so the count must divide evenly: 32 query heads
  // over 8 KV heads gives groups of 4, while 30 over 8 is refused.
  if (hq % hkv != 0) {
    return common::fail(
        refused("GQA mismatch n_q_heads=" + std::to_string(hq) + ", n_kv_heads=" + std::to_string(hkv)));
  }
  common::log(common::LogLevel::Info, kTarget, "softmax_mass: model loaded",
              {LogField::number("load_secs", load_secs), LogField::number("num_layers", layers),
               LogField::number("n_q_heads", hq), LogField::number("n_kv_heads", hkv),
               LogField::number("head_dim", d)});
  out << "model loaded (" << one_decimal(load_secs) << "s): layers=" << layers << " q_heads=" << hq
      << " kv_heads=" << hkv << " head_dim=" << d << "\n";
  out.flush();

  // One sink serves the whole run. It has to outlive the prompt loop, because its budgets combine
  // the results of all prompts; a new sink per prompt would lose the maximum over them.
  SoftmaxMassSink sink(layers, hq, hkv, d, mass_threshold, floor);
  const auto measure_start = Clock::now();
  for (size_t j = 0; j < usable.size(); ++j) {
    const std::vector<uint32_t>& ids = usable[j];
    // Each prompt gets fresh caches, one per layer, so keys from an earlier prompt cannot count
    // towards the mass of this one. They are unquantised, which keeps quantisation error out of
    // the measurement, and are sized to the prompt's exact length.
    std::vector<kv_quant::KvCache> caches;
    caches.reserve(layers);
    for (size_t l = 0; l < layers; ++l) {
      auto cache = kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant::Kind::None, static_cast<uint32_t>(ids.size()));
      if (!cache.ok()) {
        return common::fail(
            CommandError("softmax_mass prefill prompt " + std::to_string(j) + ": " + cache.error().display()));
      }
      caches.push_back(std::move(cache).value());
    }
    const auto start = Clock::now();
    auto logits = qwen.forward_seq_with_cache_calibrated(ids, caches, sink, mlx::Device::Gpu);
    // MLX computes lazily, so eval is what forces the forward pass to run. Without it a failure
    // could go unnoticed here and the logged time would miss the work. An error from building the
    // graph is moved into the same result, so one check covers both.
    auto evaluated = logits.ok() ? logits->eval() : Result<void>(common::fail(std::move(logits).error()));
    if (!evaluated.ok()) {
      return common::fail(
          CommandError("softmax_mass prefill prompt " + std::to_string(j) + ": " + evaluated.error().display()));
    }
    common::log(common::LogLevel::Info, kTarget, "softmax_mass: prompt prefill complete",
                {LogField::number("prompt_idx", j), LogField::number("seq", ids.size()),
                 LogField::number("prefill_secs", seconds_since(start))});
  }
  const double measure_secs = seconds_since(measure_start);

  loader::HeadBudgets record;
  record.version = 2;
  record.model_name = budget_model_name(model);
  record.num_layers = layers;
  // Taken from the first layer of the measured budgets rather than from the configuration, with 0
  // when there are no layers, since front on an empty vector is undefined.
  record.num_heads = sink.budgets().empty() ? 0 : sink.budgets().front().size();
  record.calibration.method = "softmax_mass";
  record.calibration.prompt_set_sha256 = sha;
  // Counts the prompts that were run, whereas the hash above covers the whole prompt file.
  record.calibration.num_prompts = static_cast<uint32_t>(usable.size());
  record.calibration.max_seq_len = sink.max_seq_len();
  // The threshold is stored twice, here and as target_mass below; both fields must keep the same
  // value.
  record.calibration.mass_threshold = mass_threshold;
  record.calibration.recipe = "softmax_mass";
  record.calibration.target_mass = mass_threshold;
  record.calibration.target_mass_budget_floor = floor;
  record.calibration.prompts_provenance = std::vector<std::string>{provenance};
  record.per_layer_per_head_budget = sink.budgets();
  // The summary printed below comes from this call, so the success text appears only after the
  // file has been written.
  const WrittenBudgets written = TRY(write_budget_file(output, record, "softmax_mass: head_budgets.json (v2) written", load_secs, measure_secs));
  const double size_kb = written.size_kb;
  const BudgetSummary& summary = written.summary;
  out << "\nSaved " << output.string() << " (" << one_decimal(size_kb) << " KB)\n  schema v2 (recipe=softmax_mass, "
      << "target_mass=" << common::format_f32_plain(mass_threshold) << ", floor=" << floor
      << ")\n  num_layers=" << record.num_layers << ", num_heads=" << record.num_heads
      << "\n  budget stats: median=" << summary.median << ", min=" << summary.min << ", max=" << summary.max
      << "\n  measurement secs: " << one_decimal(measure_secs) << "\n";
  out.flush();
  return {};
}

}  // namespace tessel::commands
