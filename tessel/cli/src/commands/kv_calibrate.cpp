// `tessel kv-calibrate`: the recipe routing and the weight-norm recipes, which read only
// config.json and the K and V projection weights, on the CPU, and write kv_calib.json.

#include "tessel/cli/commands/kv_calibrate.h"

#include <chrono>
#include <iostream>

#include "common/log.h"
#include "tessel/loader/calibration.h"
#include "calibration_text.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::LogField;

constexpr const char* kTarget = "tessel::commands::kv_calibrate";

CommandError wrapped(const std::string& text) { return CommandError("kv-calibrate: " + text); }

}  // namespace

// Recipes with a runner of their own are matched by exact name, and everything else falls through
// to run_weight_norm. The two special runners receive env itself, so the std::cout fallback chosen
// here serves only the weight-norm path.
CommandResult<void> run_kv_calibrate(const KvCalibrateOptions& options, const CalibrationEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  // The floor is passed on only to run_softmax_mass, so with another recipe it is reported and the
  // run continues. The test compares values: setting the floor to exactly its default looks the
  // same as not setting it and gives no warning.
  if (options.target_mass_budget_floor != kDefaultMassBudgetFloor && options.recipe != "softmax_mass") {
    common::log(common::LogLevel::Warn, kTarget, "TESSEL_TARGET_MASS_BUDGET_FLOOR: ignored for non-softmax_mass recipe",
                {LogField::number("value", options.target_mass_budget_floor), {"recipe", options.recipe}});
  }
  const float threshold = options.mass_threshold.value_or(kDefaultMassThreshold);
  if (options.recipe == "head_budget" || options.recipe == "k_norm_proxy")
    return run_head_budget(options.model, options.out, options.prompts, threshold, env);
  if (options.recipe == "softmax_mass") {
    return run_softmax_mass(options.model, options.out, options.prompts, threshold, options.target_mass_budget_floor,
                            env);
  }
  // Misspelled recipe names also arrive here; run_weight_norm is what rejects them.
  return run_weight_norm(options, out);
}

// The recipe is checked before anything is printed or read, so an unknown name fails without
// touching the model folder or the output file.
CommandResult<void> run_weight_norm(const KvCalibrateOptions& options, std::ostream& out) {
  const auto start = Clock::now();
  const std::optional<std::string> internal = loader::weight_norm_internal_recipe(options.recipe);
  if (!internal) {
    return common::fail(wrapped("config: unknown recipe '" + options.recipe +
                                "'; expected one of: turbo2, turbo2_tcq, turbo3, turbo3_tcq, turbo4, turboquant25, "
                                "turboquant35"));
  }
  out << "tessel kv-calibrate: loading config from " << options.model.string() << "\n";
  out.flush();
  auto calibration = loader::calibrate_model(options.model, options.recipe, *internal);
  if (!calibration.ok()) return common::fail(wrapped(calibration.error().display()));

  const fs::path path = options.out ? *options.out : options.model / "kv_calib.json";
  if (auto written = loader::write_kv_calibration(path, *calibration); !written.ok())
    return common::fail(wrapped(written.error().display()));
  // By now the calibration is on disk, so a failed size query must not fail the command: the
  // error_code overload does not throw, and the size is then shown as 0.0 KB. A file of 1536 bytes
  // is shown as 1.5 KB.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const double size_kb = ec ? 0.0 : static_cast<double>(size) / 1024.0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t layers = calibration->layers.size();
  common::log(common::LogLevel::Info, kTarget, "kv-calibrate: output written",
              {{"path", path.string()}, LogField::number("size_kb", size_kb),
               LogField::number("elapsed_secs", elapsed), LogField::number("layer_count", layers)});
  out << "\nSaved " << path.string() << " (" << calibration_text::one_decimal(size_kb) << " KB, " << format_elapsed(elapsed) << ")\n  " << layers
      << " layers calibrated for " << options.recipe << "\n";
  out.flush();
  return {};
}

}  // namespace tessel::commands
