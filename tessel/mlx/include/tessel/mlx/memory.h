#pragma once
// Memory figures and controls of the runtime, and size-valued device facts.

#include <cstdint>
#include <string_view>

#include "tessel/core/error.h"

namespace tessel::mlx::memory {

Result<uint64_t> active_memory();
// Largest allocation total since start or the last reset.
Result<uint64_t> peak_memory();
Result<void> reset_peak_memory();
// Bytes held in the runtime's buffer cache (freed buffers kept for reuse).
Result<uint64_t> cache_memory();
// Each setter returns the limit it replaced.
Result<uint64_t> set_cache_limit(uint64_t bytes);
Result<uint64_t> set_wired_limit(uint64_t bytes);
Result<void> clear_cache();
// There is no Metal device on this runtime: always false.
Result<bool> metal_is_available();
// A size-valued fact of the default device, such as "max_recommended_working_set_size";
// fails with "metal::device_info_size: key '{}' not found or not a size_t".
Result<uint64_t> device_info_size(std::string_view key);
// Worker threads the runtime computes with.
int worker_threads();

}  // namespace tessel::mlx::memory
