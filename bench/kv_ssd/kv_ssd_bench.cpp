// The SSD KV tier's disk paths on Qwen3-0.6B's shape (28 layers, 8 KV heads of 128): one block
// written and read back per cache type, against a plain write + fdatasync and a plain read of as
// many bytes (interleaved, medians of the runs; reads from the page cache), and the index.
//
//   kv_ssd_bench [--runs N] [--tokens N] [--layers N] [--dir PATH] [--codec none|k8v4|iso3_sym]
//                [--model | --model-only] [--model-dir PATH] [--decode-steps N]
//
// Scratch files go into a new folder inside --dir (default /tmp), removed when the run ends.
//
//   kvblock op=write codec=none|k8v4|iso3_sym tokens=4096 layers=28 bytes=... ms=... mb_per_s=... disk_mb_per_s=...
//   kvblock op=read codec=... tokens=4096 layers=28 bytes=... ms=... mb_per_s=... plain_mb_per_s=...
//          (open: read + size and CRC checks; hydrate: every layer rebuilt)
//   kvindex op=get rows=10000 p50_us=... p95_us=...
//   kvpool op=evict namespaces=50 rows=10000 victims=1000 ms=...
//
// --model adds the lines of model_lines.cpp (kvhydrate, kvdecode, kvspill) on a random-weight
// model of Qwen3-0.6B's shape, written into the work folder unless --model-dir names one (then
// written there once and kept);
// --model-only prints only those. Their prefix is --tokens long.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-ssd/block_io.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "model_lines.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Array random_bf16(const std::vector<int32_t>& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);
  std::vector<uint8_t> bytes(n * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  Array f32 = std::move(Array::from_bytes(bytes, shape, Dtype::F32)).value();
  return std::move(f32.astype(Dtype::Bf16, Device::Cpu)).value();
}

// One layer's cache after a prompt of `tokens` rows, as a spill copies it.
kq::KvCache layer_cache(const kq::KvQuant& quant, int32_t tokens) {
  const Array k = random_bf16({1, 8, tokens, 128}, 1), v = random_bf16({1, 8, tokens, 128}, 2);
  kq::KvCache cache = std::move(kq::KvCache::with_quant_max_seq(quant, static_cast<uint32_t>(tokens))).value();
  cache.enter_prefill();
  if (auto r = cache.update(k, v, Device::Gpu); !r.ok()) std::fprintf(stderr, "prefill: %s\n", r.error().display().c_str());
  if (auto r = cache.exit_prefill(Device::Gpu); !r.ok()) std::fprintf(stderr, "exit: %s\n", r.error().display().c_str());
  return std::move(cache.try_deep_clone()).value();
}

// A plain write of `bytes` bytes and fdatasync.
double plain_write_ms(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const auto t = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 1 << 20));
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::fdatasync(fd);
  ::close(fd);
  return ms_since(t);
}

std::vector<uint8_t> plain_read(const fs::path& path) {
  std::vector<uint8_t> out(fs::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

void bench_block(const char* codec, const kq::KvQuant& quant, int32_t tokens, int32_t layers, int runs,
                 const fs::path& dir) {
  const kq::KvCache cache = layer_cache(quant, tokens);
  std::vector<kq::KvCache> one;
  one.push_back(std::move(cache.try_deep_clone()).value());
  const auto seed = std::move(tessel::kv_ssd::none_bf16_payloads(one)).value();
  std::vector<const kq::KvStorage*> storages(static_cast<size_t>(layers), &one[0].storage());
  std::vector<tessel::kv_ssd::DecodeSeed> seeds;
  for (int32_t i = 0; i < layers; ++i) {
    if (seed[0]) seeds.emplace_back(std::pair{std::move(seed[0]->first.try_clone()).value(),
                                              std::move(seed[0]->second.try_clone()).value()});
    else seeds.emplace_back(std::nullopt);
  }
  const fs::path block = dir / "0000000000000001.kvb", plain = dir / "plain.bin";
  std::vector<double> write_ms, disk_ms, read_ms, plain_ms, serialize_ms, file_ms;
  uint64_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // Neither timed write pays for freeing the previous run's file.
    fs::remove(block);
    fs::remove(plain);
    const auto t = Clock::now();
    auto stats = tessel::kv_ssd::serialize_block_refs_timed(block, Device::Cpu, "bench", quant, storages, seeds, {});
    write_ms.push_back(ms_since(t));
    if (!stats.ok()) {
      std::fprintf(stderr, "write: %s\n", stats.error().display().c_str());
      return;
    }
    bytes = stats.value().bytes;
    serialize_ms.push_back(static_cast<double>(stats.value().dur_serialize_us) / 1e3);
    file_ms.push_back(static_cast<double>(stats.value().dur_write_us) / 1e3);
    disk_ms.push_back(plain_write_ms(plain, std::vector<uint8_t>(bytes, 0x5a)));

    (void)plain_read(block);  // into the page cache
    const auto t_plain = Clock::now();
    const std::vector<uint8_t> raw = plain_read(block);
    plain_ms.push_back(ms_since(t_plain));
    const auto t_read = Clock::now();
    auto reader = tessel::kv_ssd::KvBlockReader::open(block, "bench", quant);
    if (!reader.ok()) {
      std::fprintf(stderr, "open: %s\n", reader.error().display().c_str());
      return;
    }
    auto hydrated = reader.value().hydrate(quant, Device::Cpu);
    read_ms.push_back(ms_since(t_read));
    if (!hydrated.ok()) {
      std::fprintf(stderr, "read: %s\n", hydrated.error().display().c_str());
      return;
    }
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const double w = median(write_ms), d = median(disk_ms), rd = median(read_ms), p = median(plain_ms);
  std::printf(
      "kvblock op=write codec=%s tokens=%d layers=%d bytes=%llu ms=%.1f mb_per_s=%.0f disk_mb_per_s=%.0f "
      "serialize_ms=%.1f file_ms=%.1f\n",
      codec, tokens, layers, static_cast<unsigned long long>(bytes), w, mb / (w / 1e3), mb / (d / 1e3),
      median(serialize_ms), median(file_ms));
  std::printf("kvblock op=read codec=%s tokens=%d layers=%d bytes=%llu ms=%.1f mb_per_s=%.0f plain_mb_per_s=%.0f\n", codec,
              tokens, layers, static_cast<unsigned long long>(bytes), rd, mb / (rd / 1e3), mb / (p / 1e3));
  std::fflush(stdout);
  fs::remove(block);
  fs::remove(plain);
}

std::string hash_of(uint64_t i) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(i));
  return text;
}

void bench_index(const fs::path& dir) {
  const fs::path ns = dir / "index-get";
  fs::create_directories(ns);
  auto index = std::move(tessel::kv_ssd::SsdKvIndex::open_at(ns / "index.db")).value();
  constexpr int kRows = 10000;
  for (int i = 0; i < kRows; ++i)
    (void)index.record(hash_of(static_cast<uint64_t>(i) * 2654435761u), 7, (ns / (hash_of(i) + ".kvb")).string(), "bench",
                       "k8v4", 1000);
  std::mt19937 rng(3);
  std::vector<double> us;
  for (int i = 0; i < kRows; ++i) {
    const uint64_t key = static_cast<uint64_t>(rng() % kRows) * 2654435761u;
    const auto t = Clock::now();
    auto row = index.get(hash_of(key), 7);
    us.push_back(ms_since(t) * 1e3);
    if (!row.ok() || !row.value()) std::fprintf(stderr, "get: missing row\n");
  }
  std::sort(us.begin(), us.end());
  std::printf("kvindex op=get rows=%d p50_us=%.1f p95_us=%.1f\n", kRows, us[us.size() / 2], us[us.size() * 95 / 100]);
  std::fflush(stdout);
  fs::remove_all(ns);
}

void bench_pool(const fs::path& dir) {
  const fs::path root = dir / "pool";
  constexpr int kNamespaces = 50, kPerNamespace = 200, kVictims = 1000;
  for (int n = 0; n < kNamespaces; ++n) {
    const fs::path ns = root / ("ns" + std::to_string(n));
    fs::create_directories(ns);
    auto index = std::move(tessel::kv_ssd::SsdKvIndex::open_at(ns / "index.db")).value();
    for (int i = 0; i < kPerNamespace; ++i) {
      const fs::path file = ns / (hash_of(i) + ".kvb");
      std::ofstream(file).put('x');
      (void)index.record(hash_of(i), 7, file.string(), "bench", "k8v4", 1000);
    }
  }
  const uint64_t total = uint64_t{kNamespaces} * kPerNamespace * 1000;
  const auto t = Clock::now();
  auto outcome = tessel::kv_ssd::SsdKvIndex::evict_pool_lru_until(root, total - uint64_t{kVictims} * 1000);
  const double ms = ms_since(t);
  std::printf("kvpool op=evict namespaces=%d rows=%d victims=%llu ms=%.1f\n", kNamespaces, kNamespaces * kPerNamespace,
              static_cast<unsigned long long>(outcome.ok() ? outcome.value().blocks_evicted : 0), ms);
  std::fflush(stdout);
  fs::remove_all(root);
}

// The run's scratch folder: a new folder of its own inside the given one, so that the clean-up
// at exit (a failed case leaves through std::exit) removes nothing it did not make.
fs::path scratch;

void remove_scratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, tokens = 4096, layers = 28, decode_steps = 64;
  bool model = false, model_only = false;
  std::string only;  // one codec, or all
  fs::path parent = "/tmp", model_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model") {
      model = true;
      continue;
    }
    if (a == "--model-only") {
      model = model_only = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (a == "--runs") runs = std::atoi(value);
    else if (a == "--tokens") tokens = std::atoi(value);
    else if (a == "--layers") layers = std::atoi(value);
    else if (a == "--dir") parent = value;
    else if (a == "--codec") only = value;
    else if (a == "--model-dir") model_dir = value;
    else if (a == "--decode-steps") decode_steps = std::atoi(value);
  }
  scratch = kvbench::make_scratch(parent, "kv_ssd_bench");
  std::atexit(remove_scratch);
  const fs::path dir = scratch;
  // The tier's namespaces go under the work folder, never into the user's home.
  ::setenv("TESSEL_HOME", (dir / "home").c_str(), 1);
  ::setenv("TESSEL_CPU_THREADS", "4", 0);
  if (!model_only) {
    for (const kq::KvQuant quant : {kq::KvQuant(kq::KvQuant::Kind::None), kq::KvQuant(kq::KvQuant::Kind::K8V4),
                                    kq::KvQuant(kq::KvQuant::Kind::Iso3Sym)}) {
      const std::string codec = quant.fmt();
      if (only.empty() || only == codec) bench_block(codec.c_str(), quant, tokens, layers, runs, dir);
    }
    if (only.empty()) {
      bench_index(dir);
      bench_pool(dir);
    }
  }
  if (model) kvbench::bench_model_lines(dir, model_dir, runs, tokens, decode_steps);
  return 0;
}
