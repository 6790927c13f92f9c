#pragma once
// Helpers of the block tests: caches of every cache type filled by real prefills, and the
// storages, seeds and linear states a spill hands the writer.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-ssd/block_io.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/mlx/array.h"

namespace blocktest {

namespace kq = tessel::kv_quant;
using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;

inline Array random_array(const std::vector<int32_t>& shape, uint32_t seed, Dtype dtype = Dtype::Bf16) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);
  std::vector<uint8_t> bytes(n * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  Array a = std::move(Array::from_bytes(bytes, shape, Dtype::F32)).value();
  if (dtype == Dtype::F32) return a;
  return std::move(a.astype(dtype, Device::Cpu)).value();
}

inline Array rows(const Array& a, int32_t start, int32_t stop) {
  const auto s = a.shape();
  return std::move(a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, Device::Cpu)).value();
}

// A cache of the type after a prompt of `tokens` rows [1, 2, tokens, 128] in two chunks on the
// device, copied as a spill copies it.
inline kq::KvCache prefilled(const kq::KvQuant& quant, int32_t tokens, Device device, uint32_t seed,
                             uint64_t layer = 0, int32_t kv_heads = 2, int32_t dim = 128) {
  const Array k = random_array({1, kv_heads, tokens, dim}, seed), v = random_array({1, kv_heads, tokens, dim}, seed + 1000);
  kq::KvCache cache = std::move(kq::KvCache::with_quant_max_seq(quant, 4096)).value();
  cache.set_layer_index(layer);
  cache.enter_prefill();
  const int32_t half = tokens / 2;
  EXPECT_TRUE(cache.update(rows(k, 0, half), rows(v, 0, half), device).ok());
  EXPECT_TRUE(cache.update(rows(k, half, tokens), rows(v, half, tokens), device).ok());
  auto exited = cache.exit_prefill(device);
  EXPECT_TRUE(exited.ok()) << exited.error().display();
  return std::move(cache.try_deep_clone()).value();
}

// A paged cache of the type after `steps` decode steps of one token each on the device.
inline kq::KvCache paged(const kq::KvQuant& quant, int32_t steps, uint32_t seed) {
  kq::KvStorage storage;
  storage.kind = kq::StorageKind::Paged;
  storage.max_seq = 4096;
  storage.paged_quant = quant;
  kq::KvCache cache = kq::KvCache::rebuilt(std::move(storage), quant, 0, 0);
  for (int32_t t = 0; t < steps; ++t) {
    auto step = cache.update(random_array({1, 2, 1, 128}, seed + t), random_array({1, 2, 1, 128}, seed + 500 + t),
                             Device::Gpu);
    EXPECT_TRUE(step.ok()) << step.error().display();
  }
  return cache;
}

inline std::vector<const kq::KvStorage*> storages_of(const std::vector<kq::KvCache>& caches) {
  std::vector<const kq::KvStorage*> out;
  for (const kq::KvCache& c : caches) out.push_back(&c.storage());
  return out;
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::vector<uint8_t> out(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// Writes the caches as the namespace's block for `hash` under the layout key and records it, as
// the spill thread does; the block's path.
inline std::filesystem::path record_block(const std::string& ns, uint64_t hash, uint64_t layout_key,
                                          const kq::KvQuant& quant, const std::vector<kq::KvCache>& caches,
                                          const std::vector<kq::LinearAttnCache>& linear = {}) {
  auto index = std::move(tessel::kv_ssd::SsdKvIndex::open(ns)).value();
  const std::string text = tessel::kv_ssd::hash_text(hash);
  const std::filesystem::path path = tessel::kv_ssd::block_path(index.folder(), text);
  const auto seeds = std::move(tessel::kv_ssd::none_bf16_payloads(caches)).value();
  auto written =
      tessel::kv_ssd::serialize_block_refs_timed(path, Device::Cpu, ns, quant, storages_of(caches), seeds, linear);
  EXPECT_TRUE(written.ok()) << written.error().display();
  auto recorded = index.record(text, layout_key, path.string(), ns, quant.fmt(), std::filesystem::file_size(path));
  EXPECT_TRUE(recorded.ok()) << recorded.error().text();
  return path;
}

}  // namespace blocktest
