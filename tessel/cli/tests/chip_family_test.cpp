/*
 * Derives a GPU family number from a processor's brand text, and finds that text in cpuinfo
 * content, returning no value for anything it does not recognise. The tests feed literal strings,
 * then ask about the machine they run on.
 */
#include "tessel/cli/startup/chip_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessel::startup {
namespace {

// The number after "M" sets the family: M1 to M3 add 6, M4 stays at 9, and later ones add 5, so
// M12 gives 17. Outer blanks and text after a NUL are dropped.
TEST(ChipFamily, FamilyFromBrandText) {
  struct Case {
    std::string brand;
    std::optional<uint8_t> family;
  };
  const std::optional<uint8_t> none;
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
  for (const auto& c : cases) EXPECT_EQ(chip_family::gpu_family_from_brand(c.brand), c.family) << c.brand;
}

TEST(ChipFamily, BrandFromCpuinfoAndThisMachine) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
      "processor\t: 1\nmodel name\t: second\n";
  // The first "model name" line wins; without one there is no brand.
  EXPECT_EQ(chip_family::cpu_brand_from_cpuinfo(cpuinfo), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(chip_family::cpu_brand_from_cpuinfo("processor : 0\nCPU implementer : 0x61\n"), std::nullopt);
  // No Apple chip runs these tests.
  EXPECT_EQ(chip_family::apple_silicon_generation(), std::nullopt);
}

}  // namespace
}  // namespace tessel::startup
