#pragma once
// --kv-preset resolved against a model: a named preset is its cache type; "auto" picks one
// from the machine's memory, the model's size and the context length. Also the per-side tag
// table that `info --list-cache-types` prints.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/kv_preset.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/config.h"

namespace tessel::commands {

struct AutoPresetInputs {
  // The machine's memory in bytes; nothing when it cannot be read.
  std::function<std::optional<uint64_t>()> memory_bytes;
  // The bytes of the model's weight files; nothing when unknown (then 2 bytes per parameter).
  std::optional<uint64_t> weight_bytes;
};

// This machine's memory.
std::optional<uint64_t> machine_memory_bytes();

// The bytes of the safetensors files a model folder's shard index names.
std::optional<uint64_t> model_weight_bytes(const std::filesystem::path& model_dir);

// The model's size in billions of parameters from its hidden size and layer count
// (12 · h² · L), or nothing when the configuration does not give both.
std::optional<float> estimate_params_billions(const loader::ModelConfig& config);

// A named preset's cache type as it is; for auto, the least compressed preset whose weights
// and KV cache fit in 70 % of memory, among the presets the architecture accepts (the most
// compressed accepted one, with a warning, when none fits). Never fails.
kv_quant::KvQuant resolve_preset_arg(const cli::KvPresetArg& preset, const loader::ModelConfig& config,
                                     std::optional<uint32_t> max_ctx, const AutoPresetInputs& inputs);

// The model-flag step of the model-loading commands: resolve_model_flags without a preset;
// with one, the context limit and device checked, config.json read, the preset resolved
// against it and then checked as an explicit cache type ("--kv-preset resolved" logged).
// The weights' bytes for the auto preset are read from the model folder when not given.
CommandResult<ResolvedModelFlags> resolve_command_model_flags(const ModelFlagOptions& options,
                                                              const std::optional<cli::KvPresetArg>& preset,
                                                              AutoPresetInputs inputs = {});

// The tag table: a header, a dashed line and one line per cache-type tag.
std::string cache_type_table();
// Writes it to standard output.
void print_cache_type_table();

}  // namespace tessel::commands
