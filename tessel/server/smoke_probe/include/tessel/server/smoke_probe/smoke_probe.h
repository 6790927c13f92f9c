#pragma once
// The load-time smoke probe (--require-smoke-probe). Before every model load the server loads a
// separate copy of the model for the device it serves on, decodes 8 greedy tokens of a fixed
// question and classifies them; a model that loops on punctuation or yields NaN logits is
// refused before it reaches a slot. Nothing of the probe survives the call.
//
// The probe decodes through the family's process-wide prompt cache with the server's own slot
// count, so probing a model never resizes (and so never empties) a cache the server uses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server {

// The model side of the probe: the verdict on a model folder, or the error that stopped it.
using SmokeRun = std::function<Result<models::SmokeVerdict>(const std::filesystem::path& folder)>;

// The fixed question rendered as one user turn through the folder's chat template, encoded with
// its tokenizer; none when either is missing or the template does not render.
std::optional<std::vector<uint32_t>> templated_smoke_prompt(const std::filesystem::path& folder);

// The real model side: the templated prompt when the folder's chat template renders one, a
// complete load of the weights for `device`, BOS resolution, 8 greedy tokens and their verdict.
SmokeRun model_smoke_run(mlx::Device device, uint64_t prompt_cache_slots);

// The probe ensure_loaded runs: logs its start, runs `run` and turns the verdict into success or
// a refusal ("smoke probe failed for '{}': ..."), and an error into "smoke probe error for '{}': {}".
LoadProbe make_load_probe(SmokeRun run);

// The probe of a server whose models load with `load` (its device and prompt-cache slots).
LoadProbe load_time_smoke_probe(const engine::ModelLoadConfig& load);

}  // namespace tessel::server
