#pragma once
// The widths a test build uses and this machine lacks are skipped, not failed, and so are those
// above the cap TESSEL_SIMD_MAX (scalar, avx2 or avx512) sets to imitate a narrower processor.

#include <cstdlib>
#include <string>

namespace kvtest {

// The lane count TESSEL_SIMD_MAX allows: 1 for "scalar", 8 for "avx2", else 16.
[[maybe_unused]] inline int capped_lanes() {
  const char* cap = std::getenv("TESSEL_SIMD_MAX");
  const std::string value = cap != nullptr ? cap : "";
  return value == "scalar" ? 1 : value == "avx2" ? 8 : 16;
}

}  // namespace kvtest
