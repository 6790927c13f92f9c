// Speed and accuracy of the KV codecs on one layer of Qwen3-0.6B's KV shape (8 KV heads of 128,
// batch 1): seeded Gaussian values, and keys with four outlier channels scaled by 8. One line per
// case; each time is the best of several runs. Threads: TESSEL_CPU_THREADS (4 when unset).
//
//   kv_codecs_bench [--tokens N] [--runs N] [--profile] [--only codec|prefill|append|attn]
//                   [--attn-codec NAME] [--ctx N] [--path nomirror|paged]   (one cache type,
//                   one context length, one path)
//
//   kvcodec codec=q8|turbo4|turbo3|turbo2|tcq3|tcq2|planar4|planar3|iso3|iso4|rotor3|rotor4|rotor3_qjl
//           path=cpu|kernel op=encode|decode tokens=4096 ms=... mvalues_per_s=... bits_per_value=... cos=...
//           max_abs_err=...   (iso and rotor: bits_per_value is what the codes cost where that path keeps
//           them, the CPU blocks on the cpu path and the device ring on the kernel path; kernel decodes
//           exist for iso3 only, and rotor kernel codes are decoded on the CPU for the accuracy figures)
//   kvprefill codec=k8v4 path=kernel tokens=4096 ms=...   (the end-of-prefill encode of one layer:
//           q8 keys and 4-bit turbo values from the bf16 [1, 8, T, 128] rows, through the stores)
//   kvappend codec=k8v4 capacity=4096|32768 us_per_step=...   (a one-token step at that capacity)
//   kvattn codec=k8v4|k8v8|k8vturbo3|k8vturbo2|k8vturbo3tcq|tsym3|tsym4|planar|planar3 path=nomirror|paged
//          ctx=4096|32768, and the fourteen iso and rotor types path=nomirror_update ctx=4096 ms=... bf16_ms=... time_ratio=... read_bytes_per_token=... cos=... max_abs_err=...
//          (one layer's decode step of a cache without a bf16 mirror, or of a paged cache: append the
//          token, decode the stores, attend with 16 query heads; bf16_ms is the bf16 cache's step over
//          the same rows in the same run; accuracy of the attention output against f32 attention
//          over the unquantized rows; read_bytes_per_token: the stores' bytes per token held)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/common/profile_line.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using Clock = std::chrono::steady_clock;
using mlx::Array;
using mlx::Dtype;

constexpr int32_t kHeads = 8, kDim = 128;

int g_runs = 5;
bool g_profile = false;
std::string g_attn_codec;  // empty: every type
std::string g_attn_path;   // empty: nomirror and paged
int32_t g_ctx = 0;         // 0: 4096 and 32768

// With --profile: the runtime's time per operation kind since the last case, as one line.
void print_profile(const char* what) {
  if (g_profile) bench::print_profile_line(what);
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
    const double err = std::fabs(double(input[i]) - decoded[i]);
    if (!(err <= max_err)) max_err = err;  // a NaN stays: std::max would drop it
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


void bench_planar(const char* name, uint8_t bits, int32_t tokens) {
  const std::vector<float> x = rows(tokens, false, 7);
  const std::array<int32_t, 4> shape = {1, tokens, kHeads, kDim};
  PlanarBlocks blocks;
  const double enc = best_ms([&] { blocks = must(planar_quantize(x, bits, shape), "planar_quantize"); });
  std::vector<float> back;
  const double dec = best_ms([&] { back = must(planar_dequantize(blocks), "planar_dequantize"); });
  // Per pair: two codes, an f32 scale and a 4-bit rotation.
  const double bits_per_value = bits + (32.0 + 4.0) / 2.0;
  print_codec(name, "cpu", "encode", tokens, enc, bits_per_value, x, back);
  print_codec(name, "cpu", "decode", tokens, dec, bits_per_value, x, back);

  const Array input = array_of(x, {static_cast<int32_t>(x.size())});
  std::optional<PlanarGpuCodes> encoded;
  const double kenc = best_ms([&] {
    encoded = must(bits == 4 ? planar_quantize_v4_gpu(input) : planar_quantize_v3_gpu(input), "planar kernel");
    must(encoded->codes.eval(), "eval");
  });
  Array out;
  const double kdec = best_ms([&] {
    out = must(bits == 4 ? planar_dequantize_v4_gpu(encoded->codes, encoded->scales, encoded->rotations, shape)
                         : planar_dequantize_v3_gpu(encoded->codes, encoded->scales, encoded->rotations, shape),
               "planar kernel decode");
    must(out.eval(), "eval");
  });
  const auto kback = floats(out);
  print_codec(name, "kernel", "encode", tokens, kenc, bits_per_value, x, kback);
  print_codec(name, "kernel", "decode", tokens, kdec, bits_per_value, x, kback);
  print_profile(name);
}

// Bits per value of a head of 128: `per_group` bits for each group of `group` values (rounded up
// to whole groups) plus a 32-bit norm per head.
double head_bits(double per_group, int group) {
  const int groups = (kDim + group - 1) / group;
  return (per_group * groups + 32.0) / kDim;
}

void bench_iso(const char* name, uint8_t bits, int32_t tokens) {
  const std::vector<float> x = rows(tokens, false, 8);
  IsoEncoded enc;
  const double ms_enc = best_ms([&] { enc = must(iso_encode_fast(x, kDim, bits), "iso_encode_fast"); });
  std::vector<float> back;
  const double ms_dec = best_ms([&] {
    back = must(iso_decode_fast(enc.codes_packed, enc.scales, enc.quaternions, enc.norms, enc.norms.size(), kDim, bits),
                "iso_decode_fast");
  });
  // CPU blocks: a word, a scale and the group's quaternion per 4 values; the ring: word and scale.
  const double cpu_bits = head_bits(32 + 32 + 128, 4), ring_bits = head_bits(32 + 32, 4);
  print_codec(name, "cpu", "encode", tokens, ms_enc, cpu_bits, x, back);
  print_codec(name, "cpu", "decode", tokens, ms_dec, cpu_bits, x, back);

  const Array input = array_of(x, {static_cast<int32_t>(x.size())});
  std::optional<IsoGpuCodes> gpu;
  const double kenc = best_ms([&] {
    gpu = must(bits == 3 ? iso_quantize_v3_gpu(input, kDim) : iso_quantize_v4_gpu(input, kDim), "iso kernel");
    must(mlx::eval({&gpu->codes, &gpu->scales, &gpu->norms}), "eval");
  });
  const size_t n = x.size() / kDim;
  const IsoEncoded host = must(bits == 3 ? iso3_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, n, kDim / 4)
                                         : iso4_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, n, kDim / 4),
                               "read back");
  std::vector<float> kback = must(
      iso_decode_fast(host.codes_packed, host.scales, host.quaternions, host.norms, n, kDim, bits), "iso_decode_fast");
  print_codec(name, "kernel", "encode", tokens, kenc, ring_bits, x, kback);
  if (bits == 3) {
    Array out;
    const double kdec = best_ms([&] {
      out = must(iso_dequantize_v3_gpu(gpu->codes, gpu->scales, gpu->norms, kDim), "iso kernel decode");
      must(out.eval(), "eval");
    });
    print_codec(name, "kernel", "decode", tokens, kdec, ring_bits, x, floats(out));
  }
  print_profile(name);
}

void bench_rotor(const char* name, uint8_t bits, bool qjl, int32_t tokens) {
  const std::vector<float> x = rows(tokens, true, 9);
  const std::vector<float> table = make_rotor_table(3, 0, rotor_n_groups(kDim));
  const std::vector<float> projection = qjl ? make_qjl_projection(kDim) : std::vector<float>();
  std::optional<std::span<const float>> s;
  if (qjl) s = std::span<const float>(projection);
  RotorKEncoded enc;
  const double ms_enc = best_ms([&] { enc = must(rotor_k_encode_inner(x, table, kDim, s, bits), "rotor encode"); });
  std::vector<float> back;
  const double ms_dec = best_ms([&] {
    back = must(rotor_decode(enc.codes.codes_packed, enc.codes.scales, enc.codes.norms, table, kDim, bits), "rotor decode");
    must(apply_qjl_correction(back, kDim, enc.qjl_codes, enc.qjl_norms, s), "qjl correction");
  });
  // A word and a scale per group of 3; with the residual, a sign bit per projection row and its norm.
  const double bits_per_value = head_bits(64, 3) + (qjl ? (kDim + 32.0) / kDim : 0.0);
  print_codec(name, "cpu", "encode", tokens, ms_enc, bits_per_value, x, back);
  print_codec(name, "cpu", "decode", tokens, ms_dec, bits_per_value, x, back);
  if (qjl) return;  // the residual has no kernel

  const Array input = array_of(x, {static_cast<int32_t>(x.size())});
  const Array rotors = must(rotor_table_to_array(table), "table");
  std::optional<RotorGpuCodes> gpu;
  const double kenc = best_ms([&] {
    gpu = must(rotor_quantize_gpu_impl(input, rotors, kDim, bits), "rotor kernel");
    must(mlx::eval({&gpu->codes, &gpu->scales, &gpu->norms}), "eval");
  });
  const size_t n = x.size() / kDim;
  const RotorEncoded host =
      must(rotor_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, n, rotor_n_groups(kDim)), "read back");
  const auto kback = must(rotor_decode(host.codes_packed, host.scales, host.norms, table, kDim, bits), "rotor decode");
  print_codec(name, "kernel", "encode", tokens, kenc, head_bits(64, 3), x, kback);
  print_profile(name);
}

// One layer's decode step at a context length: the rows of ctx - 1 tokens already held, then a
// one-token step (append, decode, attend), taken back after each timed run.
struct AttnRows {
  int32_t ctx;
  Array keys, values;          // bf16 [1, 8, ctx - 1, 128]
  Array step_k, step_v;        // bf16 [1, 8, 1, 128]
  Array query;                 // bf16 [1, 16, 1, 128]
  std::vector<float> reference;  // f32 attention over the unquantized rows
};

constexpr float kScale = 0.08838834764f;  // 1 / sqrt(128)

AttnRows attn_rows(int32_t ctx) {
  const int32_t held = ctx - 1;
  AttnRows r{ctx, {}, {}, {}, {}, {}, {}};
  r.keys = array_of(rows(held, true, 11), {1, kHeads, held, kDim}, Dtype::Bf16);
  r.values = array_of(rows(held, false, 12), {1, kHeads, held, kDim}, Dtype::Bf16);
  r.step_k = array_of(rows(1, true, 13), {1, kHeads, 1, kDim}, Dtype::Bf16);
  r.step_v = array_of(rows(1, false, 14), {1, kHeads, 1, kDim}, Dtype::Bf16);
  std::vector<float> q(16 * kDim);
  std::mt19937 rng(15);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (float& v : q) v = dist(rng);
  r.query = array_of(q, {1, 16, 1, kDim}, Dtype::Bf16);
  // The reference sees the same bf16 rows, in f32, whole.
  const Array k32 = must(must(mlx::ops::arith::concatenate({&r.keys, &r.step_k}, 2, mlx::Device::Gpu), "cat")
                             .astype(Dtype::F32, mlx::Device::Gpu), "astype");
  const Array v32 = must(must(mlx::ops::arith::concatenate({&r.values, &r.step_v}, 2, mlx::Device::Gpu), "cat")
                             .astype(Dtype::F32, mlx::Device::Gpu), "astype");
  const Array q32 = must(r.query.astype(Dtype::F32, mlx::Device::Gpu), "astype");
  r.reference = floats(must(mlx::fast_ops::scaled_dot_product_attention(q32, k32, v32, "", nullptr, kScale, mlx::Device::Gpu),
                            "reference attention"));
  return r;
}

// A cache holding the ctx - 1 rows: the bf16 cache through its prefill; the others never
// prefilled, so their one chunk goes through the stores.
KvCache filled_cache(KvQuant quant, const AttnRows& r) {
  KvCache cache = must(KvCache::with_quant_max_seq(quant, static_cast<uint32_t>(r.ctx)), "cache");
  if (quant.kind() == KvQuant::Kind::None) {
    cache.enter_prefill();
    must(cache.update(r.keys, r.values, mlx::Device::Gpu), "prefill");
    must(cache.exit_prefill(mlx::Device::Gpu), "exit_prefill");
  } else {
    must(cache.update(r.keys, r.values, mlx::Device::Gpu), "fill");
  }
  must(cache.eval_gpu_state(), "eval");
  return cache;
}

// One timed step (append, decode, attend, evaluate) and its attention output; the step is
// taken back afterwards so every run sees the same ctx - 1 rows.
double one_step(KvCache& cache, const AttnRows& r, std::vector<float>* out) {
  const auto start = Clock::now();
  auto kv = must(cache.update(r.step_k, r.step_v, mlx::Device::Gpu), "step");
  Array result = must(mlx::fast_ops::scaled_dot_product_attention(r.query, kv.first, kv.second, "", nullptr, kScale,
                                                                   mlx::Device::Gpu),
                      "attention");
  must(result.eval(), "eval");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out) *out = floats(result);
  must(cache.truncate_to(r.ctx - 1), "take the step back");
  return ms;
}

void print_attn(const char* codec, const char* path, const AttnRows& r, double ms, double bf16_ms, uint64_t bytes,
                const std::vector<float>& out) {
  double ab = 0, aa = 0, bb = 0, max_err = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    ab += double(out[i]) * r.reference[i];
    aa += double(out[i]) * out[i];
    bb += double(r.reference[i]) * r.reference[i];
    const double err = std::fabs(double(out[i]) - r.reference[i]);
    if (!(err <= max_err)) max_err = err;  // a NaN stays: std::max would drop it
  }
  std::printf("kvattn codec=%s path=%s ctx=%d ms=%.3f bf16_ms=%.3f time_ratio=%.2f read_bytes_per_token=%.1f cos=%.6f "
              "max_abs_err=%.4f\n",
              codec, path, r.ctx, ms, bf16_ms, ms / bf16_ms, double(bytes) / double(r.ctx - 1),
              ab / std::sqrt(aa * bb), max_err);
  std::fflush(stdout);
}

using QK = KvQuant::Kind;
const KvQuant kAttnTypes[] = {QK::K8V4,   QK::K8V8,      QK::K8VTurbo3, QK::K8VTurbo2, QK::K8VTurbo3Tcq, QK::TurboSym3,
                              QK::TurboSym4, QK::Planar, QK::Planar3,
                              // The iso and rotor types: their step appends, decodes the stores whole and attends.
                              QK::Iso3, QK::Iso4, QK::Iso3Sym, QK::Iso4Sym, QK::IsoKOnly3, QK::IsoKOnly4, QK::Rotor3,
                              QK::Rotor4, QK::Rotor3Sym, QK::Rotor4Sym, QK::RotorKOnly3, QK::RotorKOnly4,
                              KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32), KvQuant::rotor_k_asym(QK::RotorK4Asym, 4, 32)};

// The no-mirror path's name for a type, or nullptr where the type is not measured at ctx.
const char* nomirror_path(const KvQuant& q, int32_t ctx) {
  const std::string name = q.fmt();
  const bool iso_rotor = name.find("iso") != std::string::npos || name.find("rotor") != std::string::npos;
  if (!iso_rotor) return "nomirror";
  return ctx == 4096 ? "nomirror_update" : nullptr;
}
const KvQuant::Kind kPagedKinds[] = {KvQuant::Kind::K8V4, KvQuant::Kind::K8V8, KvQuant::Kind::Planar,
                                     KvQuant::Kind::Planar3};

// One context length's caches: the bf16 one, the no-mirror ones and the paged ones, each with
// its best step time.
struct AttnCase {
  const char* path;
  KvQuant quant;
  KvCache cache;
  double best_ms = 1e30;
  std::vector<float> out;
};

// Every cache is built before any is timed, and each type's steps run in rounds with the bf16
// step, so a busy moment of the machine falls on all three alike and the ratios compare like
// with like. The paged switch stays on once set, so every no-mirror cache is made before it
// goes on.
void bench_attention() {
  std::vector<int32_t> ctxs;
  for (int32_t ctx : {4096, 32768})
    if (g_ctx == 0 || ctx == g_ctx) ctxs.push_back(ctx);
  const auto selected = [](const KvQuant& q) { return g_attn_codec.empty() || q.fmt() == g_attn_codec; };
  std::vector<AttnRows> rows_by_ctx;
  std::vector<std::vector<AttnCase>> cases(ctxs.size());
  for (size_t c = 0; c < ctxs.size(); ++c) {
    rows_by_ctx.push_back(attn_rows(ctxs[c]));
    const AttnRows& r = rows_by_ctx.back();
    cases[c].push_back({"bf16", KvQuant(KvQuant::Kind::None), filled_cache(KvQuant::Kind::None, r), 1e30, {}});
    for (const KvQuant& q : kAttnTypes) {
      const char* path = nomirror_path(q, r.ctx);
      if (path != nullptr && selected(q) && g_attn_path != "paged") cases[c].push_back({path, q, filled_cache(q, r), 1e30, {}});
    }
  }
  ks::set(&ks::KernelSwitches::paged_kv, true);
  for (size_t c = 0; c < ctxs.size(); ++c)
    for (KvQuant::Kind kind : kPagedKinds)
      if (selected(KvQuant(kind)) && g_attn_path != "nomirror") cases[c].push_back({"paged", KvQuant(kind), filled_cache(kind, rows_by_ctx[c]), 1e30, {}});

  for (size_t c = 0; c < ctxs.size(); ++c) {
    const AttnRows& r = rows_by_ctx[c];
    AttnCase& plain = cases[c][0];
    // One cache type at a time, its no-mirror and paged steps in rounds with the bf16 step, so
    // each line's bf16_ms comes from the same rounds and one type's temporaries do not crowd
    // another's out of the runtime's block cache.
    for (const KvQuant& q : kAttnTypes) {
      std::vector<AttnCase*> timed = {&plain};
      for (size_t i = 1; i < cases[c].size(); ++i)
        if (cases[c][i].quant == q) timed.push_back(&cases[c][i]);
      if (timed.size() == 1) continue;
      // Freed blocks of the setup and of the previous type would fill the block cache with sizes
      // these steps never ask for, leaving their own blocks to be mapped afresh each time.
      must(mlx::memory::clear_cache(), "clear_cache");
      plain.best_ms = 1e30;
      for (AttnCase* k : timed) one_step(k->cache, r, nullptr);  // warm
      print_profile("kvattn setup");
      for (int run = 0; run < g_runs; ++run)
        for (AttnCase* k : timed) k->best_ms = std::min(k->best_ms, one_step(k->cache, r, run + 1 == g_runs ? &k->out : nullptr));
      for (size_t i = 1; i < timed.size(); ++i)
        print_attn(timed[i]->quant.fmt().c_str(), timed[i]->path, r, timed[i]->best_ms, plain.best_ms,
                   timed[i]->cache.resident_bytes(), timed[i]->out);
      print_profile("kvattn steps");
    }
    cases[c].clear();  // this length's caches go before the next length is timed
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TESSEL_CPU_THREADS", "4", 0);
  int32_t tokens = 4096;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--profile") g_profile = true;
    else if (flag == "--tokens" && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (flag == "--runs" && i + 1 < argc) g_runs = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--only" && i + 1 < argc) only = argv[++i];
    else if (flag == "--attn-codec" && i + 1 < argc) g_attn_codec = argv[++i];
    else if (flag == "--ctx" && i + 1 < argc) g_ctx = std::atoi(argv[++i]);
    else if (flag == "--path" && i + 1 < argc) g_attn_path = argv[++i];
  }
  const auto wanted = [&](const char* what) { return only.empty() || only == what; };
  mlx::profile::set_enabled(g_profile);
  std::printf("# threads=%d\n", mlx::memory::worker_threads());
  if (wanted("codec")) {
    bench_q8(tokens);
    bench_turbo("turbo4", 4, false, tokens);
    bench_turbo("turbo3", 3, false, tokens);
    bench_turbo("turbo2", 2, false, tokens);
    bench_turbo("tcq3", 3, true, tokens);
    bench_turbo("tcq2", 2, true, tokens);
    bench_planar("planar4", 4, tokens);
    bench_planar("planar3", 3, tokens);
    bench_iso("iso3", 3, tokens);
    bench_iso("iso4", 4, tokens);
    bench_rotor("rotor3", 3, false, tokens);
    bench_rotor("rotor4", 4, false, tokens);
    bench_rotor("rotor3_qjl", 3, true, tokens);
  }
  if (wanted("prefill")) bench_prefill(tokens);
  if (wanted("append")) bench_append();
  if (wanted("attn")) {
    bench_attention();
  }
  return 0;
}
