/*
 * Checks what the program learns about its machine: the GPU family derived from a processor's
 * brand text, the brand line in cpuinfo, and the memory figures. Most cases feed fixed text to the
 * parsers, so they give the same result on any host. The live cases can only check relations
 * between values, such as a peak no lower than the current size.
 */
#include <gtest/gtest.h>

#include "tessel/core/apple_gpu.h"
#include "tessel/core/proc_status.h"

namespace tessel {
namespace {

TEST(AppleGpu, FamilyFromBrandText) {
  struct Case {
    std::string brand;
    std::optional<uint8_t> family;
  };
  const std::optional<uint8_t> none;
  // The expected family is the chip number plus 6 up to M3 and plus 5 from M4 on, so M3 and M4
  // share 9. The result is held in eight bits, which is why M255 expects 260 - 256 = 4. Outer
  // blanks are ignored, and the prefix may be all lower or all upper case but not mixed. The
  // strings with NUL bytes give their length, since a plain literal would end at the first NUL.
  const Case cases[] = {
      {"Apple M1 Pro", 7},        {"Apple M2 Max", 8},       {"Apple M3 Max", 9},
      {"Apple M4", 9},            {"Apple M4 Pro", 9},       {"Apple M5", 10},
      {"Apple M10", 15},          {"Apple M12", 17},         {" Apple M2 ", 8},
      {"\u3000Apple M2\t\n", 8},  {"apple m1", 7},           {"APPLE M1", 7},
      {std::string("Apple M3\0\0\0", 11), 9},  {std::string("Apple M3\0junk", 13), 9},
      {"ApPle M1", none},         {"Apple M", none},         {"Apple Mx", none},
      {"Apple A17 Pro", none},    {"Apple M0", none},        {"Apple M300", none},
      {"Apple M255", 4},          {"Apple M256", none},      {"AppleM1 chip", none},
      {"Apple M\xff", none},      {"", none},
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", none},
      {"Apple M1" + std::string(200, ' '), none},  // longer than the probe reads
  };
  for (const auto& c : cases) EXPECT_EQ(apple_gpu::gpu_family_from_brand(c.brand), c.family) << c.brand;
}

TEST(AppleGpu, BrandFromCpuinfoAndThisMachine) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
      "processor\t: 1\nmodel name\t: second\n";
  // With several processors listed, the first model name is the one returned.
  EXPECT_EQ(apple_gpu::cpu_brand_from_cpuinfo(cpuinfo), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  // Some processors list no model name at all, which gives no brand and not an empty one.
  EXPECT_EQ(apple_gpu::cpu_brand_from_cpuinfo("processor : 0\nCPU implementer : 0x61\n"), std::nullopt);
  // No Apple chip runs these tests.
  EXPECT_EQ(apple_gpu::apple_silicon_generation(), std::nullopt);
}

TEST(ProcMem, ParsesStatusText) {
  // VmPeak is the peak of the virtual size and stands here as a decoy: the resident peak must come
  // from VmHWM, 300 and not 900.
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
  // Anonymous, shared and swapped memory: 120 + 10 + 5. The file-backed 70 kB is left out.
  EXPECT_EQ(mem->phys_footprint_bytes, 135u * 1024);
  EXPECT_EQ(mem->peak_rss_bytes, 300u * 1024);

  // A longer field name that merely starts with VmRSS must not be taken for it.
  auto broken = proc_status::parse_proc_status("Name:\tx\nVmRSSx:\t1 kB\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), Error::Kind::Other);
}

TEST(ProcMem, LiveProcessAndMachine) {
  auto mem = proc_status::read_proc_mem();
  ASSERT_TRUE(mem.ok()) << mem.error().display();
  EXPECT_GT(mem->rss_bytes, 0u);
  EXPECT_GT(mem->phys_footprint_bytes, 0u);
  // Both figures come from one reading of the status text, so they can be compared directly.
  EXPECT_GE(mem->peak_rss_bytes, mem->rss_bytes);

  EXPECT_EQ(proc_status::parse_meminfo_total("MemTotal:       16318480 kB\nMemFree: 1 kB\n"), 16318480ull * 1024);
  auto total = proc_status::physical_memory_bytes();
  // Stops the test here if there is no value, because the next line dereferences it.
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*total, mem->rss_bytes);
}

}  // namespace
}  // namespace tessel
