#pragma once
// `tessel info`: what a model folder holds, without the server. The identity and quantization
// of the checkpoint, its ParoQuant rotation state, the text-model dimensions, the tensors per
// shard file and their storage kinds, recorded as events too; on request the model is loaded
// for the forward and smoke probes, and the smoke verdict becomes the exit status. An mxfp8
// checkpoint always gets the first-row decode check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tessel/cli/commands/command_error.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/config.h"
#include "tessel/metrics/events.h"
#include "tessel/mlx/dtype.h"

namespace tessel::commands {

struct InfoOptions {
  std::filesystem::path model;
  bool probe_forward = false;
  bool probe_smoke = false;
  mlx::Device device = mlx::Device::Gpu;
  std::optional<kv_quant::KvQuant> kv_quant;  // the smoke generation's cache type; absent: its default
  std::optional<uint32_t> max_ctx;
};

// The report goes to `out`. The exit status: 0, or the smoke probe's (1 broken, 3 load
// failure, 4 inconclusive, 5 unsupported architecture).
CommandResult<int> run_info(const InfoOptions& options, metrics::EventRecorder& recorder, std::ostream& out);

// `tessel info --list-kernel-switches`: one line per kernel switch with its value in `values`,
// its variable and option (a dash for none), the cache types it gates and what it chooses.
std::string kernel_switch_table(const kernel_switches::KernelSwitches& values);

// The folder's last component ("(unknown)" for ".", ".." or a name that is not valid UTF-8; a
// trailing separator is ignored).
std::string model_folder_name(const std::filesystem::path& folder);

// The folder made absolute with links resolved (as given when that fails), as text.
std::string model_path_text(const std::filesystem::path& folder);

// "paroquant int4 bits=4 group_size=128 krot=2", "—", "affine(default) bits=4 group_size=64",
// "mxfp8 bits=8 group_size=32".
std::string quant_line(const loader::ModelConfig& config);

// "none" without a quantization block, else "{mode} g{group size}" (mode "affine" when unnamed).
std::string quant_label(const loader::ModelConfig& config);

}  // namespace tessel::commands
