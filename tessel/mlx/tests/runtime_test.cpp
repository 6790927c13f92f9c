/*
 * Exercises the runtime layer of the MLX binding: version checks, turning status codes into
 * errors, mode strings, default streams, memory limits and the profiler. The error tests provoke
 * real failures and then pass a bare status code, which shows whether an earlier message is still
 * pending. Memory limits and profile counters outlive a single call, so the tests put the cache
 * limit back and reset the profiler before counting. Error texts are compared in full, so a
 * changed wording fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/log.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"
#include "tessel/mlx/runtime.h"
#include "test_util.h"
#include "testkit/result_checks.h"

namespace tessel::mlx {
namespace {

using namespace testing;

TEST(RuntimeVersion, OnlyTheBuildVersionPassesAfterNormalizing) {
  struct Case {
    const char* version;
    const char* normalized;
    bool warns;
  };
  const Case cases[] = {
      {"0.32.0", "0.32.0", false},      {"0.32.0-rc1", "0.32.0", false}, {"0.32.0+local", "0.32.0", false},
      {"0.32.0.1", "0.32.0", false},    {"0.32", "0.32", true},          {"0.32.1", "0.32.1", true},
      {"0.33.0", "0.33.0", true},       {"0.32.0-rc1+x", "0.32.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_runtime_version(c.version), c.normalized) << c.version;
    common::LogCapture capture;
    EXPECT_EQ(check_runtime_version(c.version), c.warns) << c.version;
    auto events = capture.find("MLX build/runtime version skew");
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.version;
    if (c.warns) {
      const auto& e = events[0];
      EXPECT_EQ(e.level, common::LogLevel::Warn);
      EXPECT_EQ(e.target, "tessel_mlx");
      EXPECT_EQ(*e.field("build_version"), "0.32.0");
      EXPECT_EQ(*e.field("runtime_version"), c.version);
      EXPECT_EQ(e.message,
                "MLX build/runtime version skew: this binary was compiled against MLX 0.32.0 but loaded MLX " +
                    std::string(c.version) +
                    ". The linked dylib resolves through a package-manager symlink, so an upgrade swaps it without a "
                    "rebuild. Expect ABI risk and possible large GPU-throughput differences (prefill). Rebuild "
                    "against the loaded version, or pin the package back to 0.32.0.");
    }
  }
}

TEST(RuntimeStatus, ZeroSucceedsAndMissingMessageShowsTheCode) {
  EXPECT_TRUE(check_status(0, "add").ok());
  auto r = check_status(1, "reshape");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "mlx: reshape: mlx-c returned non-zero status 1");
  ASSERT_ERROR_AND_MOVE(failure1, check_status(-3, "x"));
  EXPECT_EQ(failure1.text(), "x: mlx-c returned non-zero status -3");
}

TEST(RuntimeStatus, RuntimeMessageIsTakenOnce) {
  // Three elements against two cannot broadcast, so the runtime leaves a message of its own, which
  // follows the operation name in the error.
  auto r = ops::arith::add(f32({1, 2, 3}, {3}), f32({1, 2}, {2}), Device::Gpu);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "add: [add] Shapes (3) and (2) cannot be broadcast.");
  // The message was consumed; a later bare failure falls back to the code.
  ASSERT_ERROR_AND_MOVE(failure2, check_status(2, "op"));
  EXPECT_EQ(failure2.text(), "op: mlx-c returned non-zero status 2");
}

TEST(RuntimeStatus, ConcurrentFailuresKeepTheirOwnMessages) {
  constexpr int kThreads = 6;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &texts] {
      for (int round = 0; round < 50; ++round) {
        // Thread t reshapes 2*(t+1) elements into a shape of one element too many.
        std::vector<float> v(2 * (t + 1), 1.0f);
        // Sizes differ per thread, from 2 to 12, so a message picked up from another thread shows
        // the wrong numbers: thread 2 must read size 6 into shape (7).
        Array a = f32(v, {int32_t(v.size())});
        auto r = a.reshape({int32_t(v.size()) + 1}, Device::Cpu);
        if (r.ok()) return;
        texts[t] = std::string(r.error().text());
        std::string want = "reshape: [reshape] Cannot reshape array of size " + std::to_string(v.size()) +
                           " into shape (" + std::to_string(v.size() + 1) + ").";
        // Stopping at the first mismatch keeps the wrong text in the slot for the check after the
        // join; another round would overwrite it.
        if (texts[t] != want) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(texts[t], "reshape: [reshape] Cannot reshape array of size " + std::to_string(2 * (t + 1)) +
                            " into shape (" + std::to_string(2 * (t + 1) + 1) + ").");
}

TEST(RuntimeModes, KnownNamesAreSharedAndNulIsRejected) {
  for (const char* name : {"affine", "mxfp8", "mxfp4", "nvfp4", "array", "causal", "constant", ""}) {
    auto a = mode_to_cstr(name, "op");
    auto b = mode_to_cstr(name, "op");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a->is_borrowed());
    // Equal pointers, not just equal text, show that both calls hand out one shared string.
    EXPECT_EQ(a->c_str(), b->c_str()) << name;
    EXPECT_STREQ(a->c_str(), name);
  }
  auto other = mode_to_cstr("sliding", "op");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->is_borrowed());
  EXPECT_STREQ(other->c_str(), "sliding");
  // The length is given explicitly because a plain literal would end at the nul and arrive as
  // "cau". The reported position counts from zero.
  auto bad = mode_to_cstr(std::string_view("cau\0sal", 7), "scaled_dot_product_attention");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "scaled_dot_product_attention: invalid mode string: nul byte found in provided data at position: 3");
}

TEST(RuntimeStreams, DefaultStreamsAndSentinel) {
  std::thread([] {
    ensure_gpu_default_stream();
    ensure_gpu_default_stream();
    ensure_cpu_default_stream();
  }).join();
  EXPECT_TRUE(null_sentinel().is_empty_handle());
  EXPECT_EQ(&null_sentinel(), &null_sentinel());
}

TEST(RuntimeMemory, LimitsSwapAndDeviceFacts) {
  // Setting a limit returns the previous one, so the second call both reads back 123456 and
  // restores the original.
  uint64_t original = *memory::set_cache_limit(123456);
  EXPECT_EQ(*memory::set_cache_limit(original), 123456u);
  ASSERT_TRUE(memory::set_wired_limit(7).ok());
  EXPECT_EQ(*memory::set_wired_limit(0), 7u);
  EXPECT_TRUE(memory::clear_cache().ok());
  EXPECT_FALSE(*memory::metal_is_available());
  auto ws = memory::device_info_size("max_recommended_working_set_size");
  ASSERT_TRUE(ws.ok());
  EXPECT_GT(*ws, 0u);
  auto bad = memory::device_info_size("gpu_family");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "metal::device_info_size: key 'gpu_family' not found or not a size_t");
  ASSERT_ERROR_AND_MOVE(failure3, check_status(3, "x"));
  EXPECT_EQ(failure3.text(), "x: mlx-c returned non-zero status 3");  // no stale message
}

// Host work on the pool covers each item once, on either device's budget, and is timed under
// its name.
TEST(RuntimeProfile, HostParallelForCoversEachItemOnceAndIsTimed) {
  profile::reset();
  profile::set_enabled(true);
  for (Device device : {Device::Cpu, Device::Gpu}) {
    std::vector<int> hits(10000, 0);
    // Ranges are half-open and must not overlap: the increments are unsynchronized, and an item
    // visited twice or skipped would no longer count as 1 below.
    parallel_for("test_host_work", device, static_cast<int64_t>(hits.size()), 64, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(hits.size()));
  }
  profile::set_enabled(false);
  uint64_t calls = 0;
  // One call per device under the same name makes 2; a name that was never recorded leaves 0.
  for (const auto& op : profile::read().ops)
    if (op.name == "test_host_work") calls = op.calls;
  EXPECT_EQ(calls, 2u);
}

// While profiling is on, each operation kind counts its calls and time, and large operations
// count the parallel jobs they ran; reset clears everything and nothing is counted once off.
TEST(RuntimeProfile, CountsOperationsAndParallelJobsWhileOn) {
  profile::reset();
  profile::set_enabled(true);
  Array a = f32(std::vector<float>(1 << 20, 1.0f), {1024, 1024});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ops::arith::add(a, a, Device::Gpu).ok());
  ASSERT_TRUE(ops::arith::exp(a, Device::Gpu).ok());
  profile::set_enabled(false);
  // Runs with profiling off, so the count for add must stay at 3.
  ASSERT_TRUE(ops::arith::add(a, a, Device::Gpu).ok());
  const profile::Figures f = profile::read();
  auto calls = [&](const std::string& name) -> uint64_t {
    for (const auto& op : f.ops)
      if (op.name == name) return op.calls;
    return 0;
  };
  EXPECT_EQ(calls("add"), 3u);
  EXPECT_EQ(calls("exp"), 1u);
  // Three adds and one exp over 1,048,576 elements give at least one job each, hence 4. With a
  // single worker thread no job count is demanded.
  if (memory::worker_threads() > 1) {
    EXPECT_GE(f.parallel_jobs, 4u);
    EXPECT_GT(f.job_wall_nanoseconds, 0u);
  }
  profile::reset();
  EXPECT_TRUE(profile::read().ops.empty());
  EXPECT_EQ(profile::read().parallel_jobs, 0u);
}

}  // namespace
}  // namespace tessel::mlx
