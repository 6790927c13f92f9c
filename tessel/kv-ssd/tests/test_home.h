#pragma once
// One tessel home for the whole test process, set before anything resolves it (the spill
// threads and the index resolve it too): namespaces live under it and go with it.

#include <cstdlib>
#include <filesystem>

#include "testkit/temp_dir.h"

namespace blocktest {

inline const std::filesystem::path& test_home() {
  static const testkit::TempDir home("kv-ssd-home");
  static const bool set = ::setenv("TESSEL_HOME", home.path().c_str(), 1) == 0;
  (void)set;
  return home.path();
}

}  // namespace blocktest
