#pragma once
// The serve command's device memory limits: the wired-memory limit set to the device's largest
// recommended working set, and the runtime's buffer-cache limit (--metal-cache-limit-gb, else an
// eighth of that working set within 1..8 GiB). Both need the Metal backend; where it is absent,
// as on every machine this build runs on, the wired limit is skipped with a line and the cache
// limit is only set when the option asks. No failure here stops the start.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace tessel::commands {

// What the limits are read from and written to; the runtime's by default, a fake in tests.
class DeviceMemory {
 public:
  virtual ~DeviceMemory() = default;
  virtual common::Result<bool, std::string> metal_is_available() = 0;
  virtual common::Result<uint64_t, std::string> max_recommended_working_set_size() = 0;
  // Each setter returns the limit it replaced.
  virtual common::Result<uint64_t, std::string> set_wired_limit(uint64_t bytes) = 0;
  virtual common::Result<uint64_t, std::string> set_cache_limit(uint64_t bytes) = 0;
};

DeviceMemory& runtime_device_memory();

inline constexpr uint64_t kMinDeviceScaledCacheLimit = uint64_t{1} << 30;
inline constexpr uint64_t kMaxDeviceScaledCacheLimit = uint64_t{8} << 30;

// working_set / 8, clamped to 1..8 GiB.
uint64_t device_scaled_cache_limit(uint64_t working_set_bytes);

void apply_metal_memory_limits(std::optional<double> metal_cache_limit_gb, DeviceMemory& memory);

}  // namespace tessel::commands
