// model.safetensors.index.json beside one small shard: reading the index and opening the shards
// it names never leaves the folder and never fails other than with an error.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string_view>

#include "tessel/loader/shards.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {
std::unique_ptr<testkit::TempDir> folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = std::make_unique<testkit::TempDir>("fuzz-shard-index");
  testkit::SafetensorsWriter shard;
  shard.add("model.embed.weight", "F32", {2, 2}, std::string(16, '\1'));
  shard.add("model.norm.weight", "BF16", {2}, std::string(4, '\2'));
  shard.write(folder->path() / "model-00001-of-00001.safetensors");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(folder->path() / "model.safetensors.index.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto index = tessel::loader::load_shard_index(folder->path());
  if (!index.ok()) return 0;
  auto shards = tessel::loader::ShardSet::open(folder->path(), *index);
  if (!shards.ok()) return 0;
  for (const auto& [name, handle] : shards->shards) {
    auto header = handle.safetensors();
    if (header.ok()) (void)header->size();
  }
  return 0;
}
