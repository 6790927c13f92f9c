#pragma once
// The tier's home and configuration are process-wide: set once for the whole test binary, before
// anything reads them (a per-namespace budget of 1 GiB, no global one).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tessel/kv-ssd/ssd_tier.h"
#include "testkit/temp_dir.h"

namespace ssdtest {

inline const std::filesystem::path& tier_home() {
  static const testkit::TempDir dir("ssd-attach-home");
  static const bool installed = [] {
    ::setenv("TESSEL_HOME", dir.path().c_str(), 1);
    tessel::kv_ssd::SsdTierConfig config;
    config.per_namespace_budget_bytes = uint64_t{1} << 30;
    return tessel::kv_ssd::install_config(config);
  }();
  EXPECT_TRUE(installed);
  return dir.path();
}

}  // namespace ssdtest
