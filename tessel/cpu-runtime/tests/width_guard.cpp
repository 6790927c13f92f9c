// Every test program of the runtime is built once per vector width. Before its tests run, the
// program says which width it checks, and skips them all when TESSEL_SIMD_MAX (scalar, avx2 or
// avx512) caps the widths below its own: how a narrower processor is imitated on a wider one.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tcr-vec.h"

#define TCR_STRINGIFY_INNER(x) #x
#define TCR_STRINGIFY(x) TCR_STRINGIFY_INNER(x)

namespace tessel::tcr::detail {
namespace {

std::string lane_name(int lanes) {
  switch (lanes) {
    case 16: return "AVX-512 (16 lanes)";
    case 8: return "AVX2 (8 lanes)";
    default: return "scalar (1 lane)";
  }
}

// The extensions beyond the lane width whose forms this program holds.
std::string extensions() {
  std::string with;
#if defined(__AVX512VNNI__)
  with += " with VNNI";
#elif defined(__AVXVNNI__)
  with += " with AVX-VNNI";
#endif
#if defined(__AVX512BF16__)
  with += with.empty() ? " with BF16" : " and BF16";
#endif
  return with;
}

// The lane count a TESSEL_SIMD_MAX value allows; nullopt for a value that names no width.
std::optional<int> cap_lanes(const std::string& value) {
  if (value == "avx512") return 16;
  if (value == "avx2") return 8;
  if (value == "scalar") return 1;
  return std::nullopt;
}

class WidthGuard : public testing::Environment {
 public:
  void SetUp() override {
    const char* build = TCR_STRINGIFY(TCR_TEST_WIDTH);
    const std::string width = lane_name(vec::kLanes);
    std::printf("runtime kernels under test: %s%s, built as '%s'\n", width.c_str(), extensions().c_str(), build);
    const char* cap = std::getenv("TESSEL_SIMD_MAX");
    if (cap == nullptr || *cap == '\0') return;
    const std::optional<int> lanes = cap_lanes(cap);
    if (!lanes) {
      FAIL() << "TESSEL_SIMD_MAX='" << cap << "' names no vector width; use scalar, avx2 or avx512";
    } else if (vec::kLanes > *lanes) {
      GTEST_SKIP() << "TESSEL_SIMD_MAX=" << cap << " caps the widths below this program's " << width;
    }
  }
};

[[maybe_unused]] testing::Environment* const kGuard = testing::AddGlobalTestEnvironment(new WidthGuard);

}  // namespace
}  // namespace tessel::tcr::detail
