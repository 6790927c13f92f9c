/*
 * Checks the reading of Linux process memory figures, first on fixed status text whose byte values
 * are known, then on the running process, where just relations between figures can be asserted.
 */
#include <gtest/gtest.h>

#include "tessel/core/proc_status.h"

namespace tessel {
namespace {

TEST(ProcMem, ParsesStatusText) {
  const char* status =
      "Name:\ttessel\nVmPeak:\t  900 kB\nVmSize:\t  800 kB\nVmHWM:\t   300 kB\nVmRSS:\t   200 kB\n"
      "RssAnon:\t 120 kB\nRssFile:\t  70 kB\nRssShmem:\t  10 kB\nVmSwap:\t   5 kB\n";
  auto mem = proc_status::parse_proc_status(status);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->rss_bytes, 200u * 1024);
  EXPECT_EQ(mem->virtual_bytes, 800u * 1024);
  EXPECT_EQ(mem->internal_bytes, 120u * 1024);
  EXPECT_EQ(mem->external_bytes, 70u * 1024);
  EXPECT_EQ(mem->compressed_bytes, 5u * 1024);
  // 120 kB anonymous + 10 kB shared + 5 kB swapped = 135 kB; the 70 kB of file pages stay out.
  EXPECT_EQ(mem->phys_footprint_bytes, 135u * 1024);
  EXPECT_EQ(mem->peak_rss_bytes, 300u * 1024);

  // A key that merely begins with VmRSS must not count as it, so the parse fails.
  auto broken = proc_status::parse_proc_status("Name:\tx\nVmRSSx:\t1 kB\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), Error::Kind::Other);
}

TEST(ProcMem, LiveProcessAndMachine) {
  auto mem = proc_status::read_proc_mem();
  ASSERT_TRUE(mem.ok()) << mem.error().display();
  EXPECT_GT(mem->rss_bytes, 0u);
  EXPECT_GT(mem->phys_footprint_bytes, 0u);
  EXPECT_GE(mem->peak_rss_bytes, mem->rss_bytes);

  EXPECT_EQ(proc_status::parse_meminfo_total("MemTotal:       16318480 kB\nMemFree: 1 kB\n"), 16318480ull * 1024);
  auto total = proc_status::physical_memory_bytes();
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*total, mem->rss_bytes);
}

}  // namespace
}  // namespace tessel
