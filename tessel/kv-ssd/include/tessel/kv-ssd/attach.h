#pragma once
// The family-neutral half of attaching the SSD tier at model load: the model's layout key, its
// namespace and byte budget, and the namespace's maintenance (rows whose file is gone, blocks
// over budget, files a crash or a lost index row left behind). The models library dispatches
// the result to the family's prompt cache.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/ssd_tier.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

struct SsdAttach {
  std::string ns;
  kv_quant::KvQuant kv_quant;
  uint64_t layout_key = 0;
  mlx::Device device = mlx::Device::Cpu;
  std::optional<uint64_t> budget_bytes;  // the namespace's; absent: no limit of its own
};

// FNV-1a 64 of "{arch}:{layers}:{kv_heads}:{head_dim}:{cache type}".
uint64_t layout_key(std::string_view arch, uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                    const kv_quant::KvQuant& quant);

// p with no global ceiling (g = 0), min(p, g) with both, g when p is 0 (no limit of the
// namespace's own, the global ceiling bounds it); absent when both are 0.
std::optional<uint64_t> namespace_budget(const SsdTierConfig& config);

// Temporary files of a crashed writer older than this are removed at attach (a live writer's are
// younger); block files no index row names, likewise.
inline constexpr std::chrono::minutes kOrphanAge{10};

// With the installed configuration: nothing when the tier is off or the cache type unresolved;
// else the attach, after the namespace's maintenance.
std::optional<SsdAttach> prepare_attach(std::string_view arch, std::string_view model_id,
                                        const std::optional<kv_quant::KvQuant>& quant, uint64_t n_layers,
                                        uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device);
// The same under a given configuration.
std::optional<SsdAttach> prepare_attach_with(const SsdTierConfig& config, std::string_view arch,
                                             std::string_view model_id, const std::optional<kv_quant::KvQuant>& quant,
                                             uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                             mlx::Device device);

}  // namespace tessel::kv_ssd
