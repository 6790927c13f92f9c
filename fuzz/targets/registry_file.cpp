// The model registry file given with --registry: reading it and turning its entries into
// (id, folder) pairs never fails other than with an error.

#include <cstdint>
#include <fstream>
#include <memory>

#include "tessel/server/registry/registry_file.h"
#include "testkit/temp_dir.h"

namespace {
std::unique_ptr<testkit::TempDir> folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = std::make_unique<testkit::TempDir>("fuzz-registry-file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = folder->path() / "registry.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto config = tessel::server::RegistryConfig::from_file(path);
  if (config.ok()) (void)config->id_paths();
  return 0;
}
