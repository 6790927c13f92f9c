/*
 * Turns an optional size in GiB into a byte cap and keeps the first one installed for the whole
 * process. Installing resolves the value before taking the lock, then writes the shared cell only
 * if it is empty; readers copy it out under the same lock.
 */
#include <cmath>
#include <mutex>

#include "tessel/models/prompt_cache/prompt_cache.h"

namespace tessel::models {
namespace {

std::mutex& cap_mutex() {
  static std::mutex m;
  return m;
}
std::optional<uint64_t>& cap_cell() {
  static std::optional<uint64_t> cap;
  return cap;
}

// Absent, NaN, infinite and negative values select the default; -0.0 is not below zero, so it
// passes and gives 0 bytes.
bool usable(std::optional<double> gib) { return gib && std::isfinite(*gib) && !(*gib < 0.0); }

}  // namespace

uint64_t resolve_ram_cap_bytes(std::optional<double> gib) {
  if (!usable(gib)) return kDefaultRamCapBytes;
  const double bytes = *gib * 1073741824.0;
  // As a double the literal rounds to 2^64, and casting a value that large to uint64_t is
  // undefined, so it saturates here.
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

void install_ram_cap(std::optional<double> gib) {
  const uint64_t bytes = resolve_ram_cap_bytes(gib);
  std::lock_guard lock(cap_mutex());
  auto& cell = cap_cell();
  if (cell) {
    if (*cell != bytes) {
      common::log(common::LogLevel::Warn, kPromptCacheTarget,
                  "install_ram_cap called more than once; keeping the first value",
                  {{"existing", std::to_string(*cell)}, {"requested", std::to_string(bytes)}});
    }
    return;
  }
  cell = bytes;
  common::log(common::LogLevel::Info, kPromptCacheTarget, "prompt-cache RAM cap installed",
              {{"bytes", std::to_string(bytes)},
               {"gib", std::to_string(static_cast<double>(bytes) / 1073741824.0)},
               {"source", usable(gib) ? "cli" : "default"}});
}

std::optional<uint64_t> installed_ram_cap() {
  std::lock_guard lock(cap_mutex());
  return cap_cell();
}

uint64_t model_identity_key(std::string_view model_id) {
  return fnv1a64(std::span(reinterpret_cast<const uint8_t*>(model_id.data()), model_id.size()));
}

}  // namespace tessel::models
