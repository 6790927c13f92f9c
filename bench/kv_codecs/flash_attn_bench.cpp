// One layer's decode attention straight over the packed iso and rotor stores, on Qwen3-0.6B's
// shape (16 query heads, 8 KV heads of 128, batch 1), against the bf16 attention over the same
// rows in the same run (the two interleaved, medians of the runs). Threads: TESSEL_CPU_THREADS
// (4 when unset).
//
//   kv_flash_attn_bench [--runs N] [--ctx N] [--codec NAME] [--path flash_decode|fused_step|planar|fused_qk]
//                       [--profile]
//
//   kvattn codec=iso3_sym|iso4_sym|k_iso3|k_iso4|rotor3_sym|rotor4_sym|k_rotor3|k_rotor4 path=flash_decode
//          ctx=4096|32768 ms=... bf16_ms=... time_ratio=... read_bytes_per_token=... bf16_bytes_per_token=4096
//          cos=... max_abs_err=...   (accuracy against f32 attention over the unquantized keys and values
//          with a plain softmax; read_bytes_per_token: the bytes a step reads per token of one layer)
//   kvattn codec=<iso and rotor types> path=fused_step ...  kernel_ms=...   (the whole fused decode step
//          through the attention entry: the row appended to the store's ring, then the flash kernel;
//          kernel_ms is that kernel alone over the same store in the same rounds)
//   kvattn codec=planar_k path=planar_flash|planar_fused_qk ...   (attention over a planar K store with
//          bf16 values: the split-K kernel, or the fused-Q·K scores, softmax and product with V)
//   kvattn codec=k8v4|tsym4|tsym3|rotor_k_4_asym_v4_g64 path=fused_qk ...   (a decode step through the
//          packed-K shadow after a prefill: mirror append, shadow encode, scores, softmax, product)
//   # profile codec=... step: op=ms ... bf16: op=ms ...   (--profile, before each fused_qk line: the
//          runtime's time per operation kind in one step of each, averaged over the runs)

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
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace ks = tessel::kernel_switches;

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
bool g_profile = false;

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

// The runtime's time per operation kind in one call of fn, averaged over the runs.
std::string op_times(const std::function<void()>& fn) {
  mlx::profile::set_enabled(true);
  mlx::profile::reset();
  for (int i = 0; i < g_runs; ++i) fn();
  std::string text;
  for (const auto& op : mlx::profile::read().ops) {
    char part[160];
    std::snprintf(part, sizeof part, " %s=%.3f", op.name.c_str(), op.nanoseconds / 1e6 / g_runs);
    text += part;
  }
  mlx::profile::set_enabled(false);
  return text;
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

void print_line(const char* codec, const char* path, int32_t ctx, std::pair<double, double> times, double bytes,
                const std::vector<float>& got, const std::vector<float>& want, double kernel_ms = 0) {
  double dot = 0, ng = 0, nw = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    dot += double(got[i]) * want[i];
    ng += double(got[i]) * got[i];
    nw += double(want[i]) * want[i];
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
  }
  std::printf("kvattn codec=%s path=%s ctx=%d ms=%.3f bf16_ms=%.3f time_ratio=%.3f read_bytes_per_token=%.0f "
              "bf16_bytes_per_token=4096 cos=%.6f max_abs_err=%.5f",
              codec, path, ctx, times.first * 1e3, times.second * 1e3, times.first / times.second, bytes,
              dot / std::sqrt(ng * nw), worst);
  if (kernel_ms > 0) std::printf(" kernel_ms=%.3f step_over_kernel=%.3f", kernel_ms, times.first * 1e3 / kernel_ms);
  std::printf("\n");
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
    print_line(c.name, "flash_decode", ctx, times, bytes, host(out), want);
  }
}


// Rows of one context: ctx tokens sequence-major [ctx, 8, 128], the query, the f32 reference over
// all of them and the bf16 arrays of the bf16 attention.
struct Context {
  int32_t ctx;
  std::vector<float> kf, vf, qf, want;
  Array k_bf16, v_bf16, q;
};

Context context_of(int32_t ctx) {
  Context c{ctx, gaussian(size_t(ctx) * kKvHeads * kDim, 1), gaussian(size_t(ctx) * kKvHeads * kDim, 2),
            gaussian(size_t(kQHeads) * kDim, 3), {}, Array(), Array(), Array()};
  c.want = reference(c.qf, c.kf, c.vf, ctx);
  c.k_bf16 = as(head_major(c.kf, ctx), {1, kKvHeads, ctx, kDim}, Dtype::Bf16);
  c.v_bf16 = as(head_major(c.vf, ctx), {1, kKvHeads, ctx, kDim}, Dtype::Bf16);
  c.q = as(c.qf, {1, kQHeads, 1, kDim}, Dtype::Bf16);
  return c;
}

// Positions [from, to) of the head-major bf16 rows.
Array positions(const Array& a, int32_t from, int32_t to) {
  return checked(a.slice({0, 0, from, 0}, {1, kKvHeads, to, kDim}, {1, 1, 1, 1}, Device::Gpu));
}

std::function<void()> bf16_step(const Context& c) {
  return [&c] {
    checked(checked(mlx::fast_ops::scaled_dot_product_attention(c.q, c.k_bf16, c.v_bf16, "", nullptr, kScale,
                                                                Device::Gpu))
                .eval());
  };
}

struct StepType {
  const char* name;
  KvQuant quant;
  bool symmetric;
};

// The whole fused step through the attention entry, taken back after each run, against the bf16
// attention and the store's flash kernel alone.
void fused_step_lines(const Context& c, const std::string& only) {
  using K = KvQuant::Kind;
  const StepType types[] = {{"iso3_sym", K::Iso3Sym, true},     {"iso4_sym", K::Iso4Sym, true},
                            {"k_iso3", K::IsoKOnly3, false},    {"k_iso4", K::IsoKOnly4, false},
                            {"rotor3_sym", K::Rotor3Sym, true}, {"rotor4_sym", K::Rotor4Sym, true},
                            {"k_rotor3", K::RotorKOnly3, false}, {"k_rotor4", K::RotorKOnly4, false}};
  const Array held_k = positions(c.k_bf16, 0, c.ctx - 1), held_v = positions(c.v_bf16, 0, c.ctx - 1);
  const Array step_k = positions(c.k_bf16, c.ctx - 1, c.ctx), step_v = positions(c.v_bf16, c.ctx - 1, c.ctx);
  for (const StepType& t : types) {
    if (!only.empty() && only != t.name) continue;
    KvCache cache = checked(KvCache::with_quant_max_seq(t.quant, uint32_t(c.ctx)));
    checked(cache.update(held_k, held_v, Device::Gpu));
    Array out;
    auto step = [&] {
      out = checked(update_and_sdpa(cache, c.q, step_k, step_v, "", nullptr, kScale, Device::Gpu));
      checked(out.eval());
      checked(cache.truncate_to(c.ctx - 1));
    };
    step();  // the first step moves the prompt's rows into the ring
    step();
    const std::vector<float> got = host(out);
    // The kernel alone over the store as the step leaves it (the step's row included).
    checked(checked(update_and_sdpa(cache, c.q, step_k, step_v, "", nullptr, kScale, Device::Gpu)).eval());
    Array kernel_out;
    std::optional<Array> dense_v;
    if (!t.symmetric) dense_v = checked(slice_decode_fp16_v(cache, c.ctx, Device::Gpu));
    auto kernel = [&] {
      const bool iso = std::string(t.name).find("iso") != std::string::npos;
      if (t.symmetric)
        kernel_out = iso ? checked(cache.iso_sym_flash_over_store(c.q, nullptr, c.ctx, Device::Gpu, kScale))
                         : checked(cache.rotor_sym_flash_over_store(c.q, nullptr, c.ctx, Device::Gpu, kScale));
      else
        kernel_out = iso ? checked(cache.iso_k_flash_over_store(c.q, *dense_v, nullptr, c.ctx, Device::Gpu, kScale))
                         : checked(cache.rotor_k_flash_over_store(c.q, *dense_v, nullptr, c.ctx, Device::Gpu, kScale));
      checked(kernel_out.eval());
    };
    const auto kernel_times = interleaved(kernel, bf16_step(c));
    checked(cache.truncate_to(c.ctx - 1));
    const auto times = interleaved(step, bf16_step(c));
    const bool iso = std::string(t.name).find("iso") != std::string::npos;
    const double groups = iso ? kDim / 4.0 : double(rotor_n_groups(kDim));
    const double side = kKvHeads * (groups * 8.0 + 4.0);
    print_line(t.name, "fused_step", c.ctx, times, side + (t.symmetric ? side : kKvHeads * kDim * 2.0), got, c.want,
               kernel_times.first * 1e3);
  }
}

void planar_lines(const Context& c, const std::string& only) {
  if (!only.empty() && only != "planar_k") return;
  const PlanarBlocks blocks = checked(planar_quantize(c.kf, 4, {1, c.ctx, kKvHeads, kDim}));
  auto words = [](const std::vector<uint8_t>& bytes) {
    return checked(Array::from_bytes(bytes, {static_cast<int32_t>(bytes.size() / 4)}, Dtype::U32));
  };
  const Array codes = words(blocks.codes), rot = words(blocks.rotations);
  const Array scales = bench::f32_array(blocks.scales, {int32_t(blocks.scales.size())});
  Array out;
  auto flash = [&] {
    out = checked(planar_flash_decode_sdpa(c.q, codes, scales, rot, c.v_bf16, nullptr, kScale, 1, kKvHeads, c.ctx,
                                           kDim, kRep, Device::Gpu));
    checked(out.eval());
  };
  auto chain = [&] {
    const Array scores = checked(planar_fused_qk(c.q, codes, scales, rot, 1, kKvHeads, kScale, c.ctx, kDim, kRep,
                                                 Device::Gpu));
    const Array probs = checked(mlx::ops::activation::softmax_precise(scores, Device::Gpu));
    const Array p5 = checked(probs.reshape({1, kKvHeads, kRep, 1, c.ctx}, Device::Gpu));
    const Array v5 = checked(c.v_bf16.reshape({1, kKvHeads, 1, c.ctx, kDim}, Device::Gpu));
    out = checked(checked(mlx::ops::matmul::matmul(p5, v5, Device::Gpu)).reshape({1, kQHeads, 1, kDim}, Device::Gpu));
    checked(out.eval());
  };
  // 4-bit codes, a scale per pair and a rotation nibble per pair; bf16 values.
  const double bytes = kKvHeads * (kDim / 2.0 + 4.0 * kDim / 2 + kDim / 4.0) + kKvHeads * kDim * 2.0;
  const auto flash_times = interleaved(flash, bf16_step(c));
  print_line("planar_k", "planar_flash", c.ctx, flash_times, bytes, host(out), c.want);
  const auto chain_times = interleaved(chain, bf16_step(c));
  print_line("planar_k", "planar_fused_qk", c.ctx, chain_times, bytes, host(out), c.want);
}

void fused_qk_lines(const Context& c, const std::string& only) {
  using K = KvQuant::Kind;
  struct QkType {
    const char* name;
    KvQuant quant;
    double key_bytes;  // per token and KV head in the shadow
  };
  const QkType types[] = {{"k8v4", K::K8V4, kDim + 4.0},
                          {"tsym4", K::TurboSym4, kDim / 2.0 + 4.0 * kDim / 32},
                          {"tsym3", K::TurboSym3, 3.0 * kDim / 8 + 4.0 * kDim / 32},
                          {"rotor_k_4_asym_v4_g64", KvQuant::rotor_k_asym(K::RotorK4Asym, 4, 64),
                           8.0 * double(rotor_n_groups(kDim)) + 4.0}};
  ks::set(&ks::KernelSwitches::fused_qk, true);
  ks::set(&ks::KernelSwitches::fused_qk_min, 0);
  const Array held_k = positions(c.k_bf16, 0, c.ctx - 1), held_v = positions(c.v_bf16, 0, c.ctx - 1);
  const Array step_k = positions(c.k_bf16, c.ctx - 1, c.ctx), step_v = positions(c.v_bf16, c.ctx - 1, c.ctx);
  for (const QkType& t : types) {
    if (!only.empty() && only != t.name) continue;
    KvCache cache = checked(KvCache::with_quant_max_seq(t.quant, uint32_t(c.ctx)));
    cache.enter_prefill();
    checked(cache.update(held_k, held_v, Device::Gpu));
    checked(cache.exit_prefill(Device::Gpu));
    Array out;
    auto step = [&] {
      out = checked(cache.try_fused_qk_dispatch(c.q, step_k, step_v, nullptr, Device::Gpu, kScale)).value();
      checked(out.eval());
      checked(cache.truncate_to(c.ctx - 1));
    };
    step();  // the first engaged step encodes the prompt into the shadow
    if (g_profile)
      std::printf("# profile codec=%s step:%s bf16:%s\n", t.name, op_times(step).c_str(), op_times(bf16_step(c)).c_str());
    const auto times = interleaved(step, bf16_step(c));
    print_line(t.name, "fused_qk", c.ctx, times, kKvHeads * (t.key_bytes + kDim * 2.0), host(out), c.want);
  }
  ks::set(&ks::KernelSwitches::fused_qk, false);
}
}  // namespace

int main(int argc, char** argv) {
  setenv("TESSEL_CPU_THREADS", "4", 0);
  std::vector<int32_t> contexts = {4096, 32768};
  std::string only, path;
  for (int i = 1; i < argc; ++i) g_profile = g_profile || std::string(argv[i]) == "--profile";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") g_runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--ctx") contexts = {std::atoi(argv[i + 1])};
    else if (flag == "--codec") only = argv[i + 1];
    else if (flag == "--path") path = argv[i + 1];
  }
  for (int32_t ctx : contexts) {
    if (path.empty() || path == "flash_decode") flash_lines(ctx, only);
    if (path.empty() || path == "fused_step" || path == "planar" || path == "fused_qk") {
      const Context c = context_of(ctx);
      if (path.empty() || path == "fused_step") fused_step_lines(c, only);
      if (path.empty() || path == "planar") planar_lines(c, only);
      if (path.empty() || path == "fused_qk") fused_qk_lines(c, only);
    }
  }
  return 0;
}
