#pragma once
// load_model: the one entry that turns a model folder into a loaded Architecture by the first
// name of config.json "architectures", with the weight-bit check, the shard pre-open, the
// warm-up and the phase timings of the last successful load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/models/arch/architecture.h"

namespace tessel::models::arch {

// The embedding model's name: it passes the guard, and its load is refused with the route to use.
inline constexpr std::string_view kEmbeddingArchitecture = "JinaEmbeddingsV4Model";

// Whether a config.json architecture name passes the guard: a name of a family row
// (tessel/models/family) or the embedding model's, byte for byte.
constexpr bool is_known_architecture(std::string_view name) {
  return family::find(name).has_value() || name == kEmbeddingArchitecture;
}

// Milliseconds of the last successful load's phases.
struct LoadPhases {
  uint64_t mmap_ms = 0;
  uint64_t dequant_ms = 0;
  uint64_t gpu_residency_ms = 0;  // always 0: no separate residency phase
  uint64_t first_kernel_ready_ms = 0;
  uint64_t total_load_ms = 0;
};

// gpu: the model will run on the GPU; yarn_factor: a context-extension factor for Qwen3.
Result<Architecture> load_model(const std::filesystem::path& model_dir, bool gpu,
                                std::optional<float> yarn_factor = std::nullopt);

// What speculative decoding asks of the family a config.json architecture name loads: the
// verifier scores several positions over its own caches in one pass, a draft model steps over
// its own caches. False for a name no family loads.
bool family_verifies_drafts(std::string_view arch);
bool family_drafts_over_caches(std::string_view arch);

// Refuses an affine weight width the runtime cannot multiply (supported: 2, 3, 4, 5, 6, 8).
Result<void> check_affine_bits(std::string_view mode, uint8_t bits, std::optional<std::string_view> tensor,
                               std::string_view arch);
// Refuses a quantization group size the quantized kernels do not take for the mode, naming the
// value (and the tensor of an override).
Result<void> check_group_size(std::string_view mode, uint32_t group_size, std::optional<std::string_view> tensor,
                              std::string_view arch);

// A copy of the last successful load's phases; nothing before the first.
std::optional<LoadPhases> read_load_phases();

}  // namespace tessel::models::arch
