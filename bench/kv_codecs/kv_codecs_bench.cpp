// Speed and accuracy of the KV codecs on one layer of Qwen3-0.6B's KV shape (8 KV heads of 128,
// batch 1): seeded Gaussian values, and keys with four outlier channels scaled by 8. One line per
// case; each time is the best of several runs. Threads: TESSEL_CPU_THREADS (4 when unset).
//
//   kv_codecs_bench [--tokens N] [--runs N] [--profile]
//
//   kvcodec codec=q8|turbo4|turbo3|turbo2|tcq3|tcq2 path=cpu|kernel op=encode|decode tokens=4096 ms=...
//           mvalues_per_s=... bits_per_value=... cos=... max_abs_err=...
//   kvprefill codec=k8v4 path=kernel tokens=4096 ms=...   (the end-of-prefill encode of one layer:
//           q8 keys and 4-bit turbo values from the bf16 [1, 8, T, 128] rows, through the stores)
//   kvappend codec=k8v4 capacity=4096|32768 us_per_step=...   (a one-token step at that capacity)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/profile.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using Clock = std::chrono::steady_clock;
using mlx::Array;
using mlx::Dtype;

constexpr int32_t kHeads = 8, kDim = 128;

int g_runs = 5;
bool g_profile = false;

// With --profile: the runtime's time per operation kind since the last case, as one line.
void print_profile(const char* what) {
  if (!g_profile) return;
  std::string line = std::string("# profile ") + what;
  for (const auto& op : mlx::profile::read().ops) {
    char part[160];
    std::snprintf(part, sizeof part, " %s=%.2fms/%llu", op.name.c_str(), op.nanoseconds / 1e6,
                  static_cast<unsigned long long>(op.calls));
    line += part;
  }
  std::printf("%s\n", line.c_str());
  mlx::profile::reset();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(Result<void> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

// Best wall time of g_runs runs, in milliseconds.
double best_ms(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < g_runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Head-major [1, 8, tokens, 128] f32 values; keys carry four outlier channels.
std::vector<float> rows(int32_t tokens, bool keys, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(size_t(kHeads) * tokens * kDim);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = dist(rng);
    const size_t channel = i % kDim;
    if (keys && (channel == 3 || channel == 40 || channel == 77 || channel == 101)) v[i] *= 8.0f;
  }
  return v;
}

Array array_of(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype dtype = Dtype::F32) {
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  Array a = must(Array::from_bytes(bytes, shape, Dtype::F32), "from_bytes");
  if (dtype == Dtype::F32) return a;
  Array cast = must(a.astype(dtype, mlx::Device::Gpu), "astype");
  must(cast.eval(), "eval");
  return cast;
}

std::vector<float> floats(const Array& a) {
  Array f = a.dtype() == Dtype::F32 ? must(a.try_clone(), "clone") : must(a.astype(Dtype::F32, mlx::Device::Gpu), "astype");
  const auto bytes = must(f.to_bytes(), "to_bytes");
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void print_codec(const char* codec, const char* path, const char* op, int32_t tokens, double ms, double bits,
                 const std::vector<float>& input, const std::vector<float>& decoded) {
  double ab = 0, aa = 0, bb = 0, max_err = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    ab += double(input[i]) * decoded[i];
    aa += double(input[i]) * input[i];
    bb += double(decoded[i]) * decoded[i];
    max_err = std::max(max_err, std::fabs(double(input[i]) - decoded[i]));
  }
  const double values = double(input.size());
  std::printf("kvcodec codec=%s path=%s op=%s tokens=%d ms=%.3f mvalues_per_s=%.1f bits_per_value=%.2f cos=%.6f "
              "max_abs_err=%.4f\n",
              codec, path, op, tokens, ms, values / (ms * 1e3), bits, ab / std::sqrt(aa * bb), max_err);
  std::fflush(stdout);
}

void bench_q8(int32_t tokens) {
  const std::vector<float> x = rows(tokens, true, 1);
  std::vector<int8_t> codes;
  std::vector<float> scales;
  const double enc = best_ms([&] {
    codes.clear();
    scales.clear();
    must(q8_quantize_append(x, codes, scales), "q8_quantize");
  });
  std::vector<float> back;
  const double dec = best_ms([&] { back = q8_dequantize(codes, scales); });
  print_codec("q8", "cpu", "encode", tokens, enc, 8.25, x, back);
  print_codec("q8", "cpu", "decode", tokens, dec, 8.25, x, back);

  const Array input = array_of(x, {static_cast<int32_t>(x.size())});
  std::pair<Array, Array> encoded;
  const double kenc = best_ms([&] {
    encoded = must(q8_quantize_gpu(input), "q8_quantize_gpu");
    must(encoded.first.eval(), "eval");
  });
  Array out;
  const double kdec = best_ms([&] {
    out = must(q8_dequantize_gpu(encoded.first, encoded.second, std::vector<int32_t>{static_cast<int32_t>(x.size())},
                                 Dtype::F32),
               "q8_dequantize_gpu");
    must(out.eval(), "eval");
  });
  const auto kback = floats(out);
  print_codec("q8", "kernel", "encode", tokens, kenc, 8.25, x, kback);
  print_codec("q8", "kernel", "decode", tokens, kdec, 8.25, x, kback);
  print_profile("q8");
}

void bench_turbo(const char* name, int bits, bool tcq, int32_t tokens) {
  const std::vector<float> x = rows(tokens, false, 2);
  const std::array<int32_t, 4> shape = {1, tokens, kHeads, kDim};
  TurboBlocks blocks;
  const double enc = best_ms([&] {
    blocks = tcq ? must(tcq_encode_with_codebook(x, shape, turbo_codebook(static_cast<uint8_t>(bits))), "tcq")
                 : must(turbo_quantize_v_with_codebook(x, static_cast<uint8_t>(bits), shape, std::nullopt), "turbo");
  });
  std::vector<float> back;
  const double dec = best_ms([&] { back = must(turbo_dequantize_with_codebook(blocks, std::nullopt), "decode"); });
  print_codec(name, "cpu", "encode", tokens, enc, bits + 1.0, x, back);
  print_codec(name, "cpu", "decode", tokens, dec, bits + 1.0, x, back);
  if (tcq || bits < 3) return;

  const Array input = array_of(x, {static_cast<int32_t>(x.size())});
  std::pair<Array, Array> encoded;
  const double kenc = best_ms([&] {
    encoded = must(bits == 4 ? turbo_quantize_v4_gpu(input) : turbo_quantize_v3_gpu(input), "turbo kernel");
    must(encoded.first.eval(), "eval");
  });
  Array out;
  const double kdec = best_ms([&] {
    out = must(bits == 4 ? turbo_dequantize_v4_gpu(encoded.first, encoded.second, shape, Dtype::F32)
                         : turbo_dequantize_v3_gpu(encoded.first, encoded.second, shape, Dtype::F32),
               "turbo kernel decode");
    must(out.eval(), "eval");
  });
  const auto kback = floats(out);
  print_codec(name, "kernel", "encode", tokens, kenc, bits + 1.0, x, kback);
  print_codec(name, "kernel", "decode", tokens, kdec, bits + 1.0, x, kback);
  print_profile(name);
}

const Shape4 kEmpty = {1, kHeads, 0, kDim};

// The end-of-prefill encode of one k8v4 layer on the kernel path, from bf16 rows.
void bench_prefill(int32_t tokens) {
  const Array keys = array_of(rows(tokens, true, 3), {1, kHeads, tokens, kDim}, Dtype::Bf16);
  const Array values = array_of(rows(tokens, false, 4), {1, kHeads, tokens, kDim}, Dtype::Bf16);
  const Shape4 shape = {1, kHeads, tokens, kDim};
  const double ms = best_ms([&] {
    QuantK k(kEmpty);
    QuantV v(kEmpty, 4, false);
    must(k.append(StoreChunk{{}, &keys, shape}, true, tokens), "QuantK append");
    must(v.append(StoreChunk{{}, &values, shape}, true, tokens), "QuantV append");
    must(k.eval_gpu_state(), "eval");
    must(v.eval_gpu_state(), "eval");
  });
  print_profile("prefill");
  std::printf("kvprefill codec=k8v4 path=kernel tokens=%d values=%d ms=%.3f\n", tokens, 2 * kHeads * kDim * tokens, ms);
  std::fflush(stdout);
}

// k8v4 stores on the kernel path filled to within 200 tokens of their capacity, so no step grows
// them.
struct AppendCase {
  int32_t capacity;
  QuantK k{kEmpty};
  QuantV v{kEmpty, 4, false};
  double best_us = 1e30;

  explicit AppendCase(int32_t c) : capacity(c) {
    const int32_t held = capacity - 200;
    const Array rows_ = array_of(rows(held, true, 5), {1, kHeads, held, kDim}, Dtype::Bf16);
    must(k.append(StoreChunk{{}, &rows_, {1, kHeads, held, kDim}}, true, capacity), "fill");
    must(v.append(StoreChunk{{}, &rows_, {1, kHeads, held, kDim}}, true, capacity), "fill");
    must(k.eval_gpu_state(), "eval");
    must(v.eval_gpu_state(), "eval");
  }

  // The mean time of `steps` one-token steps (keys and values encoded and written).
  void run(const Array& step, int steps) {
    const Shape4 shape = {1, kHeads, 1, kDim};
    const auto start = Clock::now();
    for (int i = 0; i < steps; ++i) {
      must(k.append(StoreChunk{{}, &step, shape}, true, capacity), "step");
      must(v.append(StoreChunk{{}, &step, shape}, true, capacity), "step");
      must(k.eval_gpu_state(), "eval");
      must(v.eval_gpu_state(), "eval");
    }
    best_us = std::min(best_us, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / steps);
  }
};

// One-token steps at capacities 4096 and 32768, in alternating rounds; each line the best round.
void bench_append() {
  AppendCase small(4096), large(32768);
  const Array step = array_of(rows(1, true, 6), {1, kHeads, 1, kDim}, Dtype::Bf16);
  const int rounds = 6, steps = 30;  // 180 steps stay within the 200 tokens of room
  for (int r = 0; r < rounds; ++r) {
    small.run(step, steps);
    large.run(step, steps);
  }
  print_profile("append");
  for (const AppendCase* c : {&small, &large}) {
    std::printf("kvappend codec=k8v4 capacity=%d us_per_step=%.2f\n", c->capacity, c->best_us);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TESSEL_CPU_THREADS", "4", 0);
  int32_t tokens = 4096;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--profile") g_profile = true;
    else if (flag == "--tokens" && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (flag == "--runs" && i + 1 < argc) g_runs = std::max(1, std::atoi(argv[++i]));
  }
  mlx::profile::set_enabled(g_profile);
  std::printf("# threads=%d\n", mlx::memory::worker_threads());
  bench_q8(tokens);
  bench_turbo("turbo4", 4, false, tokens);
  bench_turbo("turbo3", 3, false, tokens);
  bench_turbo("turbo2", 2, false, tokens);
  bench_turbo("tcq3", 3, true, tokens);
  bench_turbo("tcq2", 2, true, tokens);
  bench_prefill(tokens);
  bench_append();
  return 0;
}
