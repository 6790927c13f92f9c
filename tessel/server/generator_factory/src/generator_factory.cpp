/*
 * Makes the function that loads a model folder, and looks up the optional calibration files for
 * it. The returned closure owns the settings. With a draft it builds a SpeculativeGenerator;
 * otherwise it calls find_kv_calibration, logs the load and builds an ArchGenerator. Trouble with
 * a calibration file ends in a log line and a load without it, while an error from a generator's
 * constructor goes back to the caller.
 */
#include "tessel/server/generator_factory/generator_factory.h"

#include <system_error>

#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/loader/head_budgets.h"
#include "tessel/mlx/dtype.h"

namespace tessel::server {
namespace {

// The tests pick out this code's own log lines by this target, so a change here has to be made
// there too.
constexpr const char* kTarget = "tessel::commands::serve";

void warn(std::string message, std::vector<common::LogField> fields) {
  common::log(common::LogLevel::Warn, kTarget, std::move(message), std::move(fields));
}

// Gives "Some(512)" or "None" for the load log line.
std::string debug_optional(const std::optional<uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// Returns nothing, without a log line, when kv_calib.json is missing or is not a regular file. The
// check follows links, so a linked file counts.
std::optional<loader::KvCalibration> kv_calibration_of(const std::filesystem::path& folder) {
  const auto path = folder / "kv_calib.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto config = loader::load_config(folder);
  if (!config.ok()) {
    warn("kv_calib.json present but config.json load failed; skipping",
         {{"path", path.string()}, {"error", config.error().display()}});
    return std::nullopt;
  }
  // The calibration is only usable for a known head size, so a config that does not yield one ends
  // the lookup before the calibration file is read.
  auto head_dim = config->head_dim();
  if (!head_dim) {
    warn("kv_calib.json present but head_dim unresolved from config; skipping", {{"path", path.string()}});
    return std::nullopt;
  }
  return loader::discover_kv_calibration(folder, static_cast<uint32_t>(*head_dim));
}

}  // namespace

std::optional<loader::KvCalibration> find_kv_calibration(const std::filesystem::path& model_folder) {
  auto calibration = kv_calibration_of(model_folder);

  const auto path = model_folder / "head_budgets.json";
  std::error_code ec;
  // Unlike the kv_calib.json check, this lets a folder of that name through, so it reaches the
  // loader and its failure is logged. A missing file returns quietly.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return calibration;
  auto budgets = loader::load_head_budgets(path);
  if (!budgets.ok()) {
    warn("head_budgets.json present but failed to load; skipping",
         {{"path", path.string()}, {"error", budgets.error().display()}});
    return calibration;
  }
  // The load can succeed and still hold no budgets; the calibration is then returned unchanged and
  // nothing is logged.
  if (!*budgets) return calibration;
  common::log(common::LogLevel::Info, kTarget, "head_budgets.json loaded successfully",
              {{"path", path.string()},
               {"num_layers", std::to_string((*budgets)->num_layers)},
               {"num_heads", std::to_string((*budgets)->num_heads)}});
  // Tested only after the budgets have loaded, so a folder with budgets alone logs the success
  // line first and then this warning.
  if (!calibration) {
    warn("head_budgets.json present but no kv_calib.json \u2014 budgets ignored (sparse-attn needs both)",
         {{"path", path.string()}});
    return calibration;
  }
  calibration->head_budgets = std::move(**budgets);
  return calibration;
}

engine::GeneratorFactory make_generator_factory(GeneratorFactorySettings settings) {
  return [settings = std::move(settings)](const std::filesystem::path& snapshot,
                                          const std::string& model_id) -> Result<std::shared_ptr<engine::Generator>> {
    // Each call works on its own copy: the captured settings are const inside the closure, and the
    // calibration found for one model must not carry over to the next load or to one running on
    // another thread.
    engine::ModelLoadConfig load = settings.load;
    if (settings.draft) {
      // TRY returns a constructor's error unchanged, so the caller sees the same text as from a
      // direct call.
      auto generator = TRY(engine::SpeculativeGenerator::from_snapshots_with_id(snapshot, model_id, load,
                                                                               settings.generation_lock, *settings.draft));
      return std::shared_ptr<engine::Generator>(std::move(generator));
    }
    load.kv_calibration = find_kv_calibration(snapshot);
    // Written before the model is built, so the line is there even when the load then fails; it
    // follows the lookup because it reports whether a calibration was found.
    common::log(common::LogLevel::Info, kTarget, "loader: ArchGenerator::from_snapshot",
                {{"model_id", model_id},
                 {"device", std::string(mlx::device_debug_name(load.device))},
                 {"kv_quant", load.kv_quant ? "Some(" + load.kv_quant->debug() + ")" : std::string("None")},
                 {"max_ctx", debug_optional(load.max_ctx)},
                 {"cache_slots", std::to_string(load.prompt_cache_slots)},
                 {"has_calibration", load.kv_calibration ? "true" : "false"}});
    auto generator = TRY(engine::ArchGenerator::from_snapshot_with_id(snapshot, model_id, load, settings.generation_lock));
    return std::shared_ptr<engine::Generator>(std::move(generator));
  };
}

}  // namespace tessel::server
