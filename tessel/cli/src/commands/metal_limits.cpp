/*
 * Sets the wired-memory limit to the device's recommended working set and then caps the Metal
 * buffer cache, at a size given in GiB or, without one, at a share of the working set. Queries and
 * settings go through the DeviceMemory interface, whose runtime version forwards to mlx::memory
 * and reduces errors to text. Neither step reports failure to the caller: it is logged, and
 * startup goes on with the limit left as it was.
 */
#include "tessel/cli/commands/metal_limits.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "tessel/mlx/memory.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::commands::serve";
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;

// Takes the result by value so that its payload can be moved out; on failure only the display text
// survives, which is all that the log lines need.
template <class T>
common::Result<T, std::string> message_of(Result<T> result) {
  if (!result.ok()) return common::fail(result.error().display());
  return std::move(result).value();
}

class RuntimeDeviceMemory final : public DeviceMemory {
 public:
  common::Result<bool, std::string> metal_is_available() override {
    return message_of(mlx::memory::metal_is_available());
  }
  common::Result<uint64_t, std::string> max_recommended_working_set_size() override {
    return message_of(mlx::memory::device_info_size("max_recommended_working_set_size"));
  }
  common::Result<uint64_t, std::string> set_wired_limit(uint64_t bytes) override {
    return message_of(mlx::memory::set_wired_limit(bytes));
  }
  common::Result<uint64_t, std::string> set_cache_limit(uint64_t bytes) override {
    return message_of(mlx::memory::set_cache_limit(bytes));
  }
};

// Converts GiB to whole bytes without leaving the range of uint64_t: 0.5 becomes 536870912, while
// a negative amount or less than one byte becomes 0, which apply_metal_memory_limits takes as no
// cap.
uint64_t gib_to_bytes_saturating(double gib) {
  const double bytes = std::floor(gib * kGib);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as 0.
  if (!(bytes > 0)) return 0;
  // The constant is 2^64. Casting a double that large or larger to uint64_t is undefined
  // behaviour, so the bound has to be tested before the cast.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

void apply_wired_limit(bool metal, DeviceMemory& memory) {
  if (!metal) {
    common::log(LogLevel::Info, kTarget, "Metal backend not available; skipping set_wired_limit");
    return;
  }
  auto working_set = memory.max_recommended_working_set_size();
  if (!working_set.ok()) {
    common::log(LogLevel::Warn, kTarget, "set_wired_limit failed (continuing)",
                {{"error", working_set.error()}});
    return;
  }
  auto previous = memory.set_wired_limit(working_set.value());
  if (!previous.ok()) {
    common::log(LogLevel::Warn, kTarget, "set_wired_limit failed (continuing)",
                {{"error", previous.error()}});
    return;
  }
  common::log(LogLevel::Info, kTarget, "set_wired_limit(max_recommended_working_set_size)",
              {LogField::number("wired_limit_bytes", working_set.value()),
               LogField::number("wired_limit_gib", static_cast<double>(working_set.value()) / kGib),
               LogField::number("previous_wired_limit_bytes", previous.value())});
}

}  // namespace

DeviceMemory& runtime_device_memory() {
  static RuntimeDeviceMemory memory;
  return memory;
}

// An eighth of the working set, held between the two bounds: 64 GiB gives 8 GiB before clamping.
// std::clamp requires the minimum not to exceed the maximum.
uint64_t device_scaled_cache_limit(uint64_t working_set_bytes) {
  return std::clamp(working_set_bytes / 8, kMinDeviceScaledCacheLimit, kMaxDeviceScaledCacheLimit);
}

void apply_metal_memory_limits(std::optional<double> metal_cache_limit_gb, DeviceMemory& memory) {
  auto available = memory.metal_is_available();
  if (!available.ok()) {
    common::log(LogLevel::Warn, kTarget, "set_wired_limit failed (continuing)",
                {{"error", available.error()}});
  } else {
    apply_wired_limit(available.value(), memory);
  }
  // False both when Metal is absent and when the query failed; the branches below tell the two
  // apart by testing available first.
  const bool metal = available.ok() && available.value();

  uint64_t limit = 0;
  const char* source = "cli";
  // An explicit size wins over the device query and is applied even if that query failed or found
  // no Metal.
  if (metal_cache_limit_gb) {
    limit = gib_to_bytes_saturating(*metal_cache_limit_gb);
  } else if (!available.ok()) {
    common::log(LogLevel::Warn, kTarget,
                "could not read device info for the cache limit; leaving MLX's default",
                {{"error", available.error()}});
    return;
  } else if (!metal) {
    // Silent because apply_wired_limit has already logged that Metal is absent.
    return;
  } else {
    auto working_set = memory.max_recommended_working_set_size();
    if (!working_set.ok()) {
      common::log(LogLevel::Warn, kTarget,
                  "could not read device info for the cache limit; leaving MLX's default",
                  {{"error", working_set.error()}});
      return;
    }
    limit = device_scaled_cache_limit(working_set.value());
    source = "device-scaled default";
  }
  if (limit == 0) {
    common::log(LogLevel::Info, kTarget, "metal buffer cache left uncapped (--metal-cache-limit-gb 0)");
    return;
  }
  auto previous = memory.set_cache_limit(limit);
  if (!previous.ok()) {
    common::log(LogLevel::Warn, kTarget, "set_cache_limit failed (continuing uncapped)",
                {{"error", previous.error()}});
    return;
  }
  common::log(LogLevel::Info, kTarget, "set_cache_limit(metal buffer cache)",
              {LogField::number("cache_limit_bytes", limit),
               LogField::number("cache_limit_gib", static_cast<double>(limit) / kGib),
               LogField::number("previous_cache_limit_bytes", previous.value()),
               {"source", source}});
}

}  // namespace tessel::commands
