/*
 * Checks how apply_metal_memory_limits picks and sets the wired and cache limits, with a fake
 * device in place of Metal. Each test sets the fake's answers, opens a log capture, makes the
 * call, then compares the bytes the fake stored and the events logged. The capture has to exist
 * before the call, or the events to be checked would be missed.
 */
#include "tessel/cli/commands/metal_limits.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using common::LogLevel;
using tessel::commands::apply_metal_memory_limits;

constexpr uint64_t kGib = uint64_t{1} << 30;

// A setter stores its bytes only when it succeeds, so an empty wired or cache after a call means
// either no call or a refused one; the log tells them apart.
class FakeDeviceMemory final : public tessel::commands::DeviceMemory {
 public:
  std::optional<bool> metal = false;    // none: the query fails
  std::optional<uint64_t> working_set;  // none: the read fails
  bool setters_fail = false;
  std::optional<uint64_t> wired, cache;  // what was set

  common::Result<bool, std::string> metal_is_available() override {
    if (!metal) return common::fail(std::string("no device"));
    return *metal;
  }
  common::Result<uint64_t, std::string> max_recommended_working_set_size() override {
    if (!working_set) return common::fail(std::string("metal::device_info_size: key not found"));
    return *working_set;
  }
  common::Result<uint64_t, std::string> set_wired_limit(uint64_t bytes) override {
    if (setters_fail) return common::fail(std::string("refused"));
    wired = bytes;
    return uint64_t{0};
  }
  common::Result<uint64_t, std::string> set_cache_limit(uint64_t bytes) override {
    if (setters_fail) return common::fail(std::string("refused"));
    cache = bytes;
    // This previous limit differs from the zero of set_wired_limit, so the log check can tell
    // which setter's answer was reported.
    return uint64_t{7};
  }
};

TEST(MetalLimits, CacheLimitIsAnEighthOfTheWorkingSetWithinOneToEightGib) {
  struct Case {
    uint64_t working_set;
    uint64_t limit;
  };
  // An eighth of 128 GiB is 16, cut to 8; of 24 it is 3, kept; of 6 it is 0.75, raised to 1. The
  // 64 and 8 GiB cases land exactly on the bounds.
  for (const Case c : {Case{128 * kGib, 8 * kGib}, Case{24 * kGib, 3 * kGib}, Case{6 * kGib, kGib},
                       Case{64 * kGib, 8 * kGib}, Case{8 * kGib, kGib}}) {
    EXPECT_EQ(tessel::commands::device_scaled_cache_limit(c.working_set), c.limit) << c.working_set;

    FakeDeviceMemory memory;
    memory.metal = true;
    memory.working_set = c.working_set;
    common::LogCapture log;
    apply_metal_memory_limits(std::nullopt, memory);
    EXPECT_EQ(memory.wired, c.working_set);
    EXPECT_EQ(memory.cache, c.limit);
    const auto set = log.find("set_cache_limit(metal buffer cache)");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(*set[0].field("source"), "device-scaled default");
    EXPECT_EQ(*set[0].field("previous_cache_limit_bytes"), "7");
  }
}

TEST(MetalLimits, WithoutMetalOnlyTheOptionSetsALimit) {
  struct Case {
    const char* name;
    std::optional<double> option_gb;
    std::optional<uint64_t> cache;
    const char* cache_line;  // nullptr: no cache line
  };
  const Case cases[] = {
      {"no option", std::nullopt, std::nullopt, nullptr},
      {"option", 2.5, uint64_t{5} * kGib / 2, "set_cache_limit(metal buffer cache)"},
      {"zero", 0.0, std::nullopt, "metal buffer cache left uncapped (--metal-cache-limit-gb 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceMemory memory;  // no Metal here
    common::LogCapture log;
    apply_metal_memory_limits(c.option_gb, memory);
    EXPECT_FALSE(memory.wired.has_value());
    EXPECT_EQ(memory.cache, c.cache);
    EXPECT_TRUE(log.contains(LogLevel::Info, "Metal backend not available; skipping set_wired_limit"));
    // A zero option sets nothing but still logs its own line, so it gives two events just as 2.5
    // does. With no option, only the skipped wired limit is logged.
    EXPECT_EQ(log.events().size(), c.cache_line ? 2u : 1u);
    if (c.cache_line) {
      EXPECT_TRUE(log.contains(LogLevel::Info, c.cache_line));
    }
  }
}

TEST(MetalLimits, FailuresAreWarningsAndTheStartGoesOn) {
  FakeDeviceMemory unreadable;
  unreadable.metal = true;  // no working set to read
  common::LogCapture log;
  apply_metal_memory_limits(std::nullopt, unreadable);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "set_wired_limit failed (continuing)"));
  EXPECT_TRUE(
      log.contains(LogLevel::Warn, "could not read device info for the cache limit; leaving MLX's default"));
  EXPECT_FALSE(unreadable.cache.has_value());

  FakeDeviceMemory refusing;
  refusing.metal = true;
  refusing.working_set = 32 * kGib;
  refusing.setters_fail = true;
  // A fresh capture is needed because the first half logged the same wired limit warning, which
  // would satisfy the check below by itself.
  common::LogCapture refused;
  apply_metal_memory_limits(std::nullopt, refusing);
  EXPECT_TRUE(refused.contains(LogLevel::Warn, "set_wired_limit failed (continuing)"));
  EXPECT_TRUE(refused.contains(LogLevel::Warn, "set_cache_limit failed (continuing uncapped)"));
}

}  // namespace
