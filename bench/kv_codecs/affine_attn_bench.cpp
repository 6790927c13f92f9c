// One layer's decode attention over the compact KV layouts on Qwen3-0.6B's shape (16 query heads,
// 8 KV heads of 128, batch 1), against the bf16 attention over the same rows in the same run (the
// two interleaved, medians of the runs). Threads: TESSEL_CPU_THREADS (4 when unset).
//
//   kv_affine_attn_bench [--runs N] [--ctx N] [--profile]
//
//   kvattn codec=k8v4 path=turboflash | codec=mixed_k8g64_v4g64|mixed_k4g64_v4g64|rot_k_v4g64 path=mixed |
//          codec=rot_k_tq4v path=rot_k_tq4v   ctx=4096|32768 ms=... bf16_ms=... time_ratio=...
//          read_bytes_per_token=... cos=... max_abs_err=...   (accuracy against f32 attention over
//          the unquantized rows; read_bytes_per_token: the layout's bytes per token of one layer)
//   sparsev ctx=32768 skipped=0.90 ms=... qmm_ms=...   (the value product with 90% of the
//          probabilities below 1e-6, against the quantized product it replaces)
//   fwht d=128 rows=8192 kernel_ms=... matmul_ms=...   (the key rotation, kernel against matrix)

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

#include "bench/common/profile_line.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/rot_k.h"
#include "tessel/kv-quant/sparse_v.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
namespace ops = mlx::ops;
using Clock = std::chrono::steady_clock;

// Each KV head serves kQHeads / kKvHeads = 2 query heads. The code divides by that ratio, so the
// query head count must stay a multiple of the KV head count.
constexpr int32_t kQHeads = 16, kKvHeads = 8, kDim = 128;
constexpr float kScale = 0.08838834764831845f;  // 1/sqrt(128)
constexpr Device kGpu = Device::Gpu;

// Timed rounds per series, not counting the untimed first call. It has to stay at least 1, because
// median() indexes into the samples.
int g_runs = 7;
bool g_profile = false;

// With --profile: the runtime's time per operation kind since the last line, as one line.
void print_profile(const char* what) {
  if (g_profile) bench::print_profile_line(what);
}

// Unwraps a result or ends the process with status 1 after printing the error, so code after a
// call can rely on success. The value is moved out of the result.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, std::string(r.error().display()).c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The product of shape must equal v.size(). The floats always enter as F32 bytes and are converted
// afterwards, so every dtype starts from the same host numbers.
Array array_of(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype t) {
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  Array a = must(Array::from_bytes(bytes, shape, Dtype::F32), "from_bytes");
  return t == Dtype::F32 ? std::move(a) : must(a.astype(t, kGpu), "astype");
}

// Widens to F32 first because the copy below assumes four bytes per element; raw bf16 bytes would
// be misread as half as many floats.
std::vector<float> host(const Array& a) {
  Array f = a.dtype() == Dtype::F32 ? must(a.try_clone(), "clone") : must(a.astype(Dtype::F32, kGpu), "astype");
  auto bytes = must(f.to_bytes(), "to_bytes");
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A fixed seed makes the rows repeatable between runs. Callers pass different seeds so that keys,
// values and queries are not copies of each other.
std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

double seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle
// samples, for example the third smallest of four.
double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Medians of fn and of the bf16 step, run alternately.
std::pair<double, double> interleaved(const std::function<void()>& fn, const std::function<void()>& bf16) {
  // One untimed call of each step keeps first-use costs out of the samples.
  fn();
  bf16();
  std::vector<double> a, b;
  // Alternating the two steps lets slow drift in machine load or clock speed touch both series
  // alike, which keeps their ratio meaningful.
  for (int i = 0; i < g_runs; ++i) {
    a.push_back(seconds(fn));
    b.push_back(seconds(bf16));
  }
  return {median(a), median(b)};
}

// softmax(q k^T scale) v in double over f32 rows [H, T, D].
std::vector<float> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             int32_t t) {
  std::vector<float> out(size_t(kQHeads) * kDim, 0.0f);
  const int32_t rep = kQHeads / kKvHeads;
  std::vector<double> s(t);
  for (int32_t h = 0; h < kQHeads; ++h) {
    // First row of the KV head that query head h reads. With t = 4096, query head 5 maps to KV
    // head 2 and starts at row 8192.
    const size_t base = size_t(h / rep) * t;
    double top = -INFINITY;
    for (int32_t j = 0; j < t; ++j) {
      double dot = 0;
      for (int32_t e = 0; e < kDim; ++e) dot += double(q[h * kDim + e]) * k[(base + j) * kDim + e];
      s[j] = dot * kScale;
      top = std::max(top, s[j]);
    }
    double total = 0;
    // Replaces each score by its unnormalised weight while summing. Subtracting the largest score
    // first makes the biggest term exp(0) = 1, so nothing overflows and the total is at least 1.
    for (double& x : s) total += (x = std::exp(x - top));
    std::vector<double> acc(kDim, 0.0);
    for (int32_t j = 0; j < t; ++j)
      for (int32_t e = 0; e < kDim; ++e) acc[e] += s[j] / total * v[(base + j) * kDim + e];
    for (int32_t e = 0; e < kDim; ++e) out[h * kDim + e] = float(acc[e]);
  }
  return out;
}

struct Accuracy {
  double cos, max_abs;
};

// Both vectors must have the same length and order, query head by query head. The cosine treats
// all heads as one vector, so a single bad head barely moves it; the largest absolute error is
// there to show such a case.
Accuracy accuracy(const std::vector<float>& got, const std::vector<float>& want) {
  double dot = 0, ng = 0, nw = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    dot += double(got[i]) * want[i];
    ng += double(got[i]) * got[i];
    nw += double(want[i]) * want[i];
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
  }
  return {dot / std::sqrt(ng * nw), worst};
}

// The group size 64 fixed here is repeated as a literal in the attention calls, the quantized
// product and the byte counts, so they must change together.
MixedTuple tuple_of(const Array& x, int32_t bits) {
  auto q = must(ops::matmul::quantize(x, 64, bits, kGpu), "quantize");
  return MixedTuple{std::move(q.codes), std::move(q.scales), std::move(*q.biases)};
}

void print_attn(const char* codec, const char* path, int32_t ctx, std::pair<double, double> times, double bytes,
                const Array& out, const std::vector<float>& want) {
  const Accuracy a = accuracy(host(out), want);
  std::printf("kvattn codec=%s path=%s ctx=%d ms=%.3f bf16_ms=%.3f time_ratio=%.3f read_bytes_per_token=%.0f "
              "cos=%.6f max_abs_err=%.5f\n",
              codec, path, ctx, times.first * 1e3, times.second * 1e3, times.first / times.second, bytes, a.cos,
              a.max_abs);
  std::fflush(stdout);
  print_profile(codec);
}

void attention_lines(int32_t ctx) {
  const size_t rows = size_t(kKvHeads) * ctx;
  const std::vector<float> kf = gaussian(rows * kDim, 1), vf = gaussian(rows * kDim, 2), qf = gaussian(kQHeads * kDim, 3);
  const std::vector<int32_t> kv_shape = {1, kKvHeads, ctx, kDim};
  const Array k = array_of(kf, kv_shape, Dtype::Bf16), v = array_of(vf, kv_shape, Dtype::Bf16);
  const Array q = array_of(qf, {1, kQHeads, 1, kDim}, Dtype::Bf16);
  // Computed from the original floats rather than the bf16 arrays, so the reported errors include
  // bf16 rounding as well as the codec's loss.
  const std::vector<float> want = reference(qf, kf, vf, ctx);
  // The evaluation happens inside the step, so the measured time covers the computation itself.
  // The inner must unwraps the output array and the outer one checks the evaluation.
  auto bf16 = [&] {
    must(must(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, kScale, kGpu), "sdpa").eval(), "eval");
  };

  {  // k8v4 over the flash buffers
    const Array kf32 = array_of(kf, kv_shape, Dtype::F32), vf32 = array_of(vf, kv_shape, Dtype::F32);
    auto [kc, ks] = must(q8_quantize_gpu(kf32), "q8");
    auto [vc, vs] = must(turbo_quantize_v4_gpu(vf32), "tq4");
    // turbo_flash_sdpa is given no scale, so it is folded into the query: (s q)·k equals s (q·k).
    // Casting the scalar to bf16 keeps the query from being promoted to f32.
    const Array qs = must(ops::arith::multiply(q, must(ops::arith::scalar_f32(kScale).astype(Dtype::Bf16, kGpu), "s"),
                                               kGpu), "scale");
    // Declared outside the step so that the output of the last timed run is still there for the
    // accuracy figures.
    Array out;
    auto run = [&] {
      out = must(turbo_flash_sdpa(qs, kc, ks, vc, vs, nullptr, 1, kQHeads, kKvHeads, ctx, ctx, kDim), "turbo_flash");
      must(out.eval(), "eval");
    };
    const auto times = interleaved(run, bf16);
    // Per KV head: 128 key bytes, one 4-byte key scale, 64 value bytes and four 4-byte value
    // scales, 212 in all. Eight heads give 1696, against 4096 for bf16 keys and values.
    const double bytes = kKvHeads * (kDim + 4.0 * kDim / 128 + kDim / 2.0 + 4.0 * kDim / 32);
    print_attn("k8v4", "turboflash", ctx, times, bytes, out, want);
  }

  // Built once and shared by the rotated cases below, which pass its address into their steps, so
  // it must outlive them.
  const Array rotation = must(hadamard_rotation(kDim), "hadamard");
  struct MixedCase {
    const char* codec;
    int32_t k_bits;
    bool rotate;
  };
  for (const MixedCase& c : {MixedCase{"mixed_k8g64_v4g64", 8, false}, MixedCase{"mixed_k4g64_v4g64", 4, false},
                             MixedCase{"rot_k_v4g64", 8, true}}) {
    // Rotated keys only score correctly against a query in the same basis, which is why the
    // rotated case also hands the matrix to the attention call and the others pass null.
    const Array keys = c.rotate ? must(rotate_last_axis(k, rotation, kGpu), "rotate") : must(k.try_clone(), "clone");
    const MixedTuple kt = tuple_of(keys, c.k_bits), vt = tuple_of(v, 4);
    Array out;
    auto run = [&] {
      out = must(mixed_quantized_sdpa(q, kt, vt, nullptr, 64, c.k_bits, 64, kScale, 4, c.rotate ? &rotation : nullptr,
                                      kGpu),
                 "mixed");
      must(out.eval(), "eval");
    };
    const auto times = interleaved(run, bf16);
    // The last term is a two-byte scale and bias for keys and for values per 64 elements, 16 bytes
    // per head. With 8-bit keys the sum is (128 + 64 + 16) * 8 = 1664; with 4-bit keys it is 1152.
    const double bytes = kKvHeads * (kDim * c.k_bits / 8.0 + kDim * 4 / 8.0 + 4 * 2.0 * kDim / 64);
    print_attn(c.codec, "mixed", ctx, times, bytes, out, want);
  }

  {  // rot_k_tq4v: rotated 8-bit keys, turbo4 values decoded whole each step
    const MixedTuple kt = tuple_of(must(rotate_last_axis(k, rotation, kGpu), "rotate"), 8);
    auto [vc, vs] = must(turbo_quantize_v4_gpu(array_of(vf, kv_shape, Dtype::F32)), "tq4");
    Array out;
    auto run = [&] {
      // Decoding stays inside the timed step because this path repeats it for every token.
      const Array dense_v = must(turbo_dequantize_v4_gpu(vc, vs, {1, kKvHeads, ctx, kDim}, Dtype::Bf16), "tq4 decode");
      out = must(rot_k_tq4v_sdpa(q, kt, dense_v, nullptr, &rotation, kGpu, kScale), "rot_k_tq4v");
      must(out.eval(), "eval");
    };
    const auto times = interleaved(run, bf16);
    const double bytes = kKvHeads * (kDim + 4 * 2.0 * kDim / 64 + kDim / 2.0 + 4.0 * kDim / 32);
    print_attn("rot_k_tq4v", "rot_k_tq4v", ctx, times, bytes, out, want);
  }
}

void sparse_line(int32_t ctx) {
  const int32_t rep = kQHeads / kKvHeads;
  const MixedTuple vt = tuple_of(array_of(gaussian(size_t(kKvHeads) * ctx * kDim, 4), {1, kKvHeads, ctx, kDim},
                                          Dtype::Bf16),
                                 4);
  // One position in ten carries the mass; the rest sit below the threshold.
  std::vector<float> p(size_t(kQHeads) * ctx, 1e-7f);
  // At ctx = 32768 the kept entries are about 3.1e-4, far above the 1e-6 threshold, and a tenth of
  // the positions at 10 / ctx sum to roughly 1 per head. The stride runs over the flat array, so
  // the kept positions shift from head to head.
  for (size_t i = 0; i < p.size(); i += 10) p[i] = 10.0f / ctx;
  const Array probs = array_of(p, {1, kKvHeads, rep, 1, ctx}, Dtype::Bf16);
  // Inserts an axis of length 1 where probs has rep, giving [1, 8, 1, ctx, ...], so one KV head's
  // values broadcast over its two query heads. The sparse call takes the tuple without that axis.
  const Array codes = must(ops::arith::expand_dims(vt.codes, -3, kGpu), "x");
  const Array scales = must(ops::arith::expand_dims(vt.scales, -3, kGpu), "x");
  const Array biases = must(ops::arith::expand_dims(vt.biases, -3, kGpu), "x");
  auto sparse = [&] {
    must(must(sparse_v_weighted_sum(probs, vt.codes, vt.scales, vt.biases, 1, kKvHeads, rep, ctx, kDim, 64, 4,
                                    Dtype::Bf16, kGpu),
              "sparse")
             .eval(),
         "eval");
  };
  auto dense = [&] {
    must(must(ops::matmul::quantized_matmul(probs, codes, scales, &biases, 64, 4, "affine", false, kGpu), "qmm").eval(),
         "eval");
  };
  const auto [s, d] = interleaved(sparse, dense);
  std::printf("sparsev ctx=%d skipped=0.90 ms=%.3f qmm_ms=%.3f\n", ctx, s * 1e3, d * 1e3);
  std::fflush(stdout);
}

void fwht_line() {
  const int32_t rows = 8192;
  const Array x = array_of(gaussian(size_t(rows) * kDim, 5), {rows, kDim}, Dtype::F32);
  const Array rotation = must(hadamard_rotation(kDim), "hadamard");
  auto kernel = [&] { must(must(rot_k_fwht_rotate_gpu(x, kGpu), "fwht").eval(), "eval"); };
  // The matrix side costs 128 multiply-adds per output element, about 134 million for these 8192
  // rows.
  auto matrix = [&] { must(must(rotate_last_axis(x, rotation, kGpu), "matmul").eval(), "eval"); };
  const auto [k, m] = interleaved(kernel, matrix);
  std::printf("fwht d=%d rows=%d kernel_ms=%.3f matmul_ms=%.3f\n", kDim, rows, k * 1e3, m * 1e3);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 leaves a value already set in the environment untouched. This runs before any
  // array is created.
  setenv("TESSEL_CPU_THREADS", "4", 0);
  std::vector<int32_t> contexts = {4096, 32768};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Text that is not a number reads as 0 and is raised to 1, which keeps the sample lists
    // non-empty.
    if (flag == "--runs") g_runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--ctx") contexts = {std::atoi(argv[i + 1])};
  }
  // A separate scan over every argument, since the pair loop stops before a lone last one: with
  // "--ctx 4096 --profile" it ends after the first pair.
  for (int i = 1; i < argc; ++i) g_profile = g_profile || std::string(argv[i]) == "--profile";
  mlx::profile::set_enabled(g_profile);
  // --ctx changes only these attention lines; the two measurements after them keep their fixed
  // sizes.
  for (int32_t ctx : contexts) attention_lines(ctx);
  sparse_line(32768);
  fwht_line();
  return 0;
}
