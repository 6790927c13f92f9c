#pragma once
// The device and KV cache-type options of the model-loading commands (chat, info, baseline,
// serve), turned into one checked choice: the small parsers, the resolution of the cache
// type against the model's config.json, and the per-port GPU claim taken before the GPU is
// touched.
//
// A cache-type combination the model refuses is a configuration error of the whole process:
// its refusal ends the command with status 78 and two lines on standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "tessel/cli/commands/command_error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/config.h"
#include "tessel/mlx/dtype.h"
#include "tessel/models/kv_cache/kv_cache.h"
#include "tessel/server/claim/claim.h"

namespace tessel::commands {

using kv_quant::KvQuant;
using mlx::Device;
using models::kv_cache::CacheType;

// The per-side selection: absent when neither --cache-type-k nor --cache-type-v was given,
// else both sides with a side not given as auto.
using CacheTypeSpec = std::optional<std::pair<CacheType, CacheType>>;

// The cache type "mixed" stands for.
inline constexpr KvQuant kMixedDefault = KvQuant::mixed(8, 4, 64, 64);

// "cpu" or "gpu", exactly.
common::Result<Device, std::string> parse_device(std::string_view text);

// Whether the runtime has a GPU; one that cannot say counts as having one.
bool gpu_present();

// INFO "{label}: resolved device" with `device` (the text as given) and `runs_on`, where the
// work really runs: "gpu" on a runtime without one is the CPU runtime with all its threads.
void log_resolved_device(std::string target, std::string_view label, std::string_view device_text, Device device);
std::string_view device_name(Device device);   // "cpu", "gpu"
std::string_view device_debug(Device device);  // "Cpu", "Gpu"

// "auto" gives nothing, "mixed" the mixed default, anything else a cache-type name.
common::Result<std::optional<KvQuant>, std::string> parse_kv_quant(std::string_view text);

// K first; the first tag error is returned unchanged.
common::Result<CacheTypeSpec, std::string> build_cache_type_spec(const std::optional<std::string>& k,
                                                                 const std::optional<std::string>& v);

// A whole --kv-bits value: 8 with group 128 is k8v8, else K 8 bits group 64 beside V at the
// given bits and group.
common::Result<KvQuant, std::string> parse_kv_bits_combo(uint8_t bits, uint64_t group);
// A fractional --kv-bits value: K at the floor and V at the ceiling, both with the group.
common::Result<KvQuant, std::string> parse_kv_bits_fractional(uint64_t group, float bits);
// --kv-bits as every caller reads it: the group is --kv-group-size or 64; a whole value
// (capped at 255, negatives as 0) goes to the combination parser, any other to the
// fractional one.
common::Result<KvQuant, std::string> parse_kv_bits(float bits, std::optional<uint64_t> group);

// "--max-ctx must be >= 256, got {}" below 256.
common::Result<void, std::string> check_max_ctx(std::optional<uint32_t> max_ctx);

// The one cache type of the run: an explicit type checked against the architecture, the
// architecture's default, or the per-side pair with its head_dim checks and defaults.
CommandResult<KvQuant> resolve_kv_quant(const loader::ModelConfig& config,
                                        const std::optional<KvQuant>& kv_quant, const CacheTypeSpec& spec);

struct ResolvedModelFlags {
  KvQuant kv_quant;
  Device device = Device::Gpu;
  std::optional<uint32_t> max_ctx;  // at least 256 when present
};

struct ModelFlagOptions {
  std::filesystem::path model;
  std::string kv_quant = "auto";
  std::optional<std::string> cache_type_k;
  std::optional<std::string> cache_type_v;
  std::optional<float> kv_bits;
  std::optional<uint64_t> kv_group_size;
  std::optional<uint32_t> max_ctx;
  std::string device = "gpu";
  std::string label;  // "tessel chat", "tessel info", "tessel baseline", "tessel serve"
};

// Cache-type selection, context limit, device, then config.json and the cache type.
CommandResult<ResolvedModelFlags> resolve_model_flags(const ModelFlagOptions& options);

// Port of the commands that use the GPU without serving.
inline constexpr uint16_t kServerlessClaimPort = 51966;

// Nothing for the CPU; the port's claim for the GPU. A claim another live process holds
// ends the command with status 11 and the three-line refusal.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_claim_for_device(
    Device device, uint16_t port, const std::filesystem::path& claim_file);
CommandResult<std::optional<server::claim::MetalClaim>> acquire_claim_for_device(Device device,
                                                                                 uint16_t port);

// The claim of a command that runs without a server, on kServerlessClaimPort. It guards a GPU
// that one process at a time may drive; where the runtime has none, "gpu" is the CPU runtime
// with all its threads, nothing is claimed, and such commands run side by side.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_serverless_claim(
    Device device, bool gpu_present, const std::filesystem::path& claim_file);
// The same, asking the runtime whether a GPU is present.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_serverless_claim(Device device);

}  // namespace tessel::commands
