#pragma once
// The one function through which the server turns a model folder into a running model. Built
// once by the serve command from its settings; every model load (the preload and each load on
// demand) calls it, from any thread. Besides the weights it looks for two optional files in the
// folder, kv_calib.json and head_budgets.json: a problem with either is logged and the model
// loads without it.

#include <filesystem>
#include <optional>

#include "tessel/loader/kv_calibration.h"
#include "tessel/server/engine/arch_generator.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/speculative_generator.h"

namespace tessel::server {

struct GeneratorFactorySettings {
  engine::ModelLoadConfig load;  // its calibration is filled per call
  engine::GenerationLock generation_lock;  // the one lock every generator of the server shares
  // Set by --draft-model: every load pairs its model with this draft.
  std::optional<engine::DraftSettings> draft;
};

engine::GeneratorFactory make_generator_factory(GeneratorFactorySettings settings);

// The calibration a load uses: kv_calib.json checked against the model's head size, with
// head_budgets.json added to it (budgets without a calibration are dropped). Logs every reason
// it leaves something out.
std::optional<loader::KvCalibration> find_kv_calibration(const std::filesystem::path& model_folder);

}  // namespace tessel::server
