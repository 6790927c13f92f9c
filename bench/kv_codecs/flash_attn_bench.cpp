// One layer's decode attention straight over the packed iso and rotor stores, on Qwen3-0.6B's
// shape (16 query heads, 8 KV heads of 128, batch 1), against the bf16 attention over the same
// rows in the same run (the two interleaved, medians of the runs). Threads: TESSEL_CPU_THREADS
// (4 when unset).
//
//   kv_flash_attn_bench [--runs N] [--ctx N] [--codec NAME]
//
//   kvattn codec=iso3_sym|iso4_sym|k_iso3|k_iso4|rotor3_sym|rotor4_sym|k_rotor3|k_rotor4 path=flash_decode
//          ctx=4096|32768 ms=... bf16_ms=... time_ratio=... read_bytes_per_token=... bf16_bytes_per_token=4096
//          cos=... max_abs_err=...   (accuracy against f32 attention over the unquantized keys and values
//          with a plain softmax; read_bytes_per_token: the bytes a step reads per token of one layer)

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

#include "bench/common/f32_arrays.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using bench::checked;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

constexpr int32_t kQHeads = 16, kKvHeads = 8, kDim = 128, kRep = kQHeads / kKvHeads;
constexpr float kScale = 0.08838834764831845f;  // 1/sqrt(128)

int g_runs = 7;

std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

Array as(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype t) {
  Array a = bench::f32_array(v, shape);
  if (t != Dtype::F32) a = checked(a.astype(t, Device::Gpu));
  checked(a.eval());
  return a;
}

Array u32s(const std::vector<uint32_t>& v) {
  return checked(Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                                   {static_cast<int32_t>(v.size())}, Dtype::U32));
}

std::vector<float> host(const Array& a) {
  const Array f = a.dtype() == Dtype::F32 ? checked(a.try_clone()) : checked(a.astype(Dtype::F32, Device::Gpu));
  const auto bytes = checked(f.to_bytes());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Medians of fn and of the bf16 attention, run alternately.
std::pair<double, double> interleaved(const std::function<void()>& fn, const std::function<void()>& bf16) {
  fn();
  bf16();
  std::vector<double> a, b;
  for (int i = 0; i < g_runs; ++i) {
    a.push_back(seconds(fn));
    b.push_back(seconds(bf16));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// softmax(q k^T scale) v in double over f32 rows, keys and values sequence-major [T, 8, D].
std::vector<float> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             int32_t t) {
  std::vector<float> out(size_t(kQHeads) * kDim, 0.0f);
  std::vector<double> s(t);
  for (int32_t h = 0; h < kQHeads; ++h) {
    const int32_t kvh = h / kRep;
    double top = -INFINITY;
    for (int32_t j = 0; j < t; ++j) {
      const float* row = &k[(size_t(j) * kKvHeads + kvh) * kDim];
      double dot = 0;
      for (int32_t e = 0; e < kDim; ++e) dot += double(q[h * kDim + e]) * row[e];
      top = std::max(top, s[j] = dot * kScale);
    }
    double total = 0;
    for (double& x : s) total += (x = std::exp(x - top));
    std::vector<double> acc(kDim, 0.0);
    for (int32_t j = 0; j < t; ++j) {
      const float* row = &v[(size_t(j) * kKvHeads + kvh) * kDim];
      for (int32_t e = 0; e < kDim; ++e) acc[e] += s[j] / total * row[e];
    }
    for (int32_t e = 0; e < kDim; ++e) out[h * kDim + e] = float(acc[e]);
  }
  return out;
}

// Head-major [8, T, D] from sequence-major [T, 8, D].
std::vector<float> head_major(const std::vector<float>& x, int32_t t) {
  std::vector<float> out(x.size());
  for (int32_t j = 0; j < t; ++j)
    for (int32_t h = 0; h < kKvHeads; ++h)
      std::memcpy(&out[(size_t(h) * t + j) * kDim], &x[(size_t(j) * kKvHeads + h) * kDim], kDim * sizeof(float));
  return out;
}

struct Packed {
  Array codes, scales, norms, rotors;
};

Packed pack(bool iso, const std::vector<float>& rows, uint8_t bits, const std::vector<float>& table) {
  if (iso) {
    const IsoEncoded e = checked(iso_encode_fast(rows, kDim, bits));
    return {u32s(e.codes_packed), bench::f32_array(e.scales, {int32_t(e.scales.size())}),
            bench::f32_array(e.norms, {int32_t(e.norms.size())}), Array()};
  }
  const RotorEncoded e = checked(rotor_encode(rows, table, kDim, bits));
  return {u32s(e.codes_packed), bench::f32_array(e.scales, {int32_t(e.scales.size())}),
          bench::f32_array(e.norms, {int32_t(e.norms.size())}), bench::f32_array(table, {int32_t(table.size())})};
}

struct Codec {
  const char* name;
  bool iso, symmetric;
  uint8_t bits;
};

void print_line(const Codec& c, int32_t ctx, std::pair<double, double> times, double bytes, const std::vector<float>& got,
                const std::vector<float>& want) {
  double dot = 0, ng = 0, nw = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    dot += double(got[i]) * want[i];
    ng += double(got[i]) * got[i];
    nw += double(want[i]) * want[i];
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
  }
  std::printf("kvattn codec=%s path=flash_decode ctx=%d ms=%.3f bf16_ms=%.3f time_ratio=%.3f read_bytes_per_token=%.0f "
              "bf16_bytes_per_token=4096 cos=%.6f max_abs_err=%.5f\n",
              c.name, ctx, times.first * 1e3, times.second * 1e3, times.first / times.second, bytes,
              dot / std::sqrt(ng * nw), worst);
  std::fflush(stdout);
}

void flash_lines(int32_t ctx, const std::string& only) {
  const size_t rows = size_t(ctx) * kKvHeads;
  const std::vector<float> kf = gaussian(rows * kDim, 1), vf = gaussian(rows * kDim, 2);
  const std::vector<float> qf = gaussian(size_t(kQHeads) * kDim, 3);
  const std::vector<float> want = reference(qf, kf, vf, ctx);
  const std::vector<int32_t> kv_shape = {1, kKvHeads, ctx, kDim};
  const Array k_bf16 = as(head_major(kf, ctx), kv_shape, Dtype::Bf16);
  const Array v_bf16 = as(head_major(vf, ctx), kv_shape, Dtype::Bf16);
  const Array q = as(qf, {1, kQHeads, 1, kDim}, Dtype::Bf16);
  auto bf16 = [&] {
    checked(checked(mlx::fast_ops::scaled_dot_product_attention(q, k_bf16, v_bf16, "", nullptr, kScale, Device::Gpu))
                .eval());
  };
  const std::vector<float> k_table = make_rotor_table(0, 0, rotor_n_groups(kDim));
  const std::vector<float> v_table = make_rotor_table(1, 0, rotor_n_groups(kDim));
  const Codec codecs[] = {{"iso3_sym", true, true, 3},     {"iso4_sym", true, true, 4},
                          {"k_iso3", true, false, 3},      {"k_iso4", true, false, 4},
                          {"rotor3_sym", false, true, 3},  {"rotor4_sym", false, true, 4},
                          {"k_rotor3", false, false, 3},   {"k_rotor4", false, false, 4}};
  for (const Codec& c : codecs) {
    if (!only.empty() && only != c.name) continue;
    const Packed k = pack(c.iso, kf, c.bits, k_table);
    const Packed v = c.symmetric ? pack(c.iso, vf, c.bits, v_table) : Packed{};
    const FlashDecodeDims dims{1, kKvHeads, ctx, kDim, kRep};
    Array out;
    auto run = [&] {
      if (c.iso && c.symmetric) {
        out = checked(c.bits == 3 ? iso_flash_decode_symv_sdpa<3>(q, {&k.codes, &k.scales, &k.norms},
                                                                  {&v.codes, &v.scales, &v.norms}, nullptr, dims,
                                                                  Device::Gpu, kScale)
                                  : iso_flash_decode_symv_sdpa<4>(q, {&k.codes, &k.scales, &k.norms},
                                                                  {&v.codes, &v.scales, &v.norms}, nullptr, dims,
                                                                  Device::Gpu, kScale));
      } else if (c.iso) {
        out = checked(c.bits == 3 ? iso_flash_decode_sdpa<3>(q, k.codes, k.scales, k.norms, v_bf16, nullptr, kScale, 1,
                                                             kKvHeads, ctx, kDim, kRep, Device::Gpu)
                                  : iso_flash_decode_sdpa<4>(q, k.codes, k.scales, k.norms, v_bf16, nullptr, kScale, 1,
                                                             kKvHeads, ctx, kDim, kRep, Device::Gpu));
      } else if (c.symmetric) {
        const RotorPackedView kv{&k.codes, &k.scales, &k.norms, &k.rotors}, vv{&v.codes, &v.scales, &v.norms, &v.rotors};
        out = checked(c.bits == 3 ? rotor_flash_decode_symv_sdpa<3>(q, kv, vv, nullptr, dims, Device::Gpu, kScale)
                                  : rotor_flash_decode_symv_sdpa<4>(q, kv, vv, nullptr, dims, Device::Gpu, kScale));
      } else {
        out = checked(c.bits == 3 ? rotor_flash_decode_sdpa<3>(q, k.codes, k.scales, k.norms, k.rotors, v_bf16, nullptr,
                                                               kScale, 1, kKvHeads, ctx, kDim, kRep, Device::Gpu)
                                  : rotor_flash_decode_sdpa<4>(q, k.codes, k.scales, k.norms, k.rotors, v_bf16, nullptr,
                                                               kScale, 1, kKvHeads, ctx, kDim, kRep, Device::Gpu));
      }
      checked(out.eval());
    };
    const auto times = interleaved(run, bf16);
    // A word and a scale per block and a norm per token-head; bf16 values where they stay dense.
    const double groups = c.iso ? kDim / 4.0 : double(rotor_n_groups(kDim));
    const double side = kKvHeads * (groups * 8.0 + 4.0);
    const double bytes = side + (c.symmetric ? side : kKvHeads * kDim * 2.0);
    print_line(c, ctx, times, bytes, host(out), want);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TESSEL_CPU_THREADS", "4", 0);
  std::vector<int32_t> contexts = {4096, 32768};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") g_runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--ctx") contexts = {std::atoi(argv[i + 1])};
    else if (flag == "--codec") only = argv[i + 1];
  }
  for (int32_t ctx : contexts) flash_lines(ctx, only);
  return 0;
}
