// GEMM lines of the quantized-product benchmark: the prefill products of the Qwen3-0.6B,
// SmolLM2-135M and Gemma 3 1B shapes (256 prompt rows, the size of one prefill chunk, and 512
// against each weight) through the runtime's packed product and through the OpenBLAS tile path it
// replaces, at one thread and at every thread (or at the one count asked for), in GFLOP/s (median
// and best run). The `threads=Nx1` line runs a one-thread product on N threads at once, each on
// its own rows and output: what the machine gives when the threads share nothing but the caches
// and the clock, the ceiling of the N-thread line.

#include "bench/qmm/gemm_lines.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tcr-blas.h"
#include "tcr-dtype.h"
#include "tcr-gemm.h"
#include "tcr-quant.h"
#include "tcr-thread-pool.h"

namespace bench {
namespace {

using namespace tessel::tcr::detail;

struct Shape {
  const char* model;
  const char* name;
  int64_t n, k;
};

// q/k/v apart and stacked, attention output, gate+up stacked, down. SmolLM2-135M's head dimension
// of 64 over 576 columns leaves passes over K that are not whole multiples of the packed depth.
constexpr Shape kShapes[] = {
    {"qwen3-0.6b", "q", 2048, 1024},     {"qwen3-0.6b", "kv", 1024, 1024},
    {"qwen3-0.6b", "qkv", 4096, 1024},   {"qwen3-0.6b", "o", 1024, 2048},
    {"qwen3-0.6b", "gate_up", 6144, 1024}, {"qwen3-0.6b", "down", 1024, 3072},
    {"smollm2-135m", "qkv", 960, 576},   {"smollm2-135m", "o", 576, 576},
    {"smollm2-135m", "gate_up", 3072, 576}, {"smollm2-135m", "down", 576, 1536},
    {"gemma3-1b", "qkv", 1536, 1152},      {"gemma3-1b", "o", 1152, 1024},
    {"gemma3-1b", "gate_up", 13824, 1152}, {"gemma3-1b", "down", 1152, 6912}};
constexpr int64_t kMaxK = 6912;

struct Weight {
  const char* kind;
  std::vector<uint16_t> halves;  // bf16
  std::vector<uint8_t> codes;    // affine 4-bit, group 64
  std::vector<float> params;     // scales then biases
  QMatrix q;
  GemmWeight view;
};

Weight make_weight(const char* kind, int64_t n, int64_t k, std::mt19937& gen) {
  Weight w{kind, {}, {}, {}, {}, {}};
  std::uniform_int_distribution<int> byte(0, 255);
  if (std::strcmp(kind, "bf16") == 0) {
    w.halves.resize(size_t(n * k));
    std::uniform_real_distribution<float> v(-0.05f, 0.05f);
    for (auto& h : w.halves) {
      float f = v(gen);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      h = uint16_t(u >> 16);
    }
    w.view = *gemm_weight(DT::BF16, w.halves.data(), k);
    return w;
  }
  const int64_t group = 64, groups = n * k / group;
  w.codes.resize(size_t(n * k / 2));
  for (auto& c : w.codes) c = uint8_t(byte(gen));
  w.params.resize(size_t(2 * groups));
  std::uniform_real_distribution<float> s(0.001f, 0.01f);
  for (auto& p : w.params) p = s(gen);
  w.q.fmt = QFormat{QKind::Affine, 4, int(group)};
  w.q.codes = w.codes.data();
  w.q.rows = n, w.q.cols = k, w.q.row_bytes = k / 2, w.q.groups = k / group;
  w.q.scales = reinterpret_cast<const char*>(w.params.data());
  w.q.biases = reinterpret_cast<const char*>(w.params.data() + groups);
  w.q.scale_type = DT::F32;
  w.view = *gemm_weight(w.q);
  return w;
}

// The tile path: each task turns a tile of the weight into f32 for OpenBLAS.
void openblas_tiles(const Weight& w, int64_t M, int64_t N, int64_t K, const float* a, float* c) {
  if (w.view.kind == GemmWeight::Kind::BF16) {
    sgemm_weight_tiles(
        M, N, K, a, K, c, N, 1, [&](int64_t n0, int64_t nn, int64_t k0, int64_t kk, float* buf, int64_t ld) {
          for (int64_t n = n0; n < n0 + nn; ++n)
            convert(DT::BF16, w.halves.data() + n * K + k0, 1, DT::F32, buf + (n - n0) * ld, kk);
        });
  } else {
    sgemm_weight_tiles(M, N, K, a, K, c, N, w.q.fmt.group,
                       [&](int64_t n0, int64_t nn, int64_t k0, int64_t kk, float* buf, int64_t ld) {
                         dequant_block(w.q, n0, nn, k0, kk, buf, ld);
                       });
  }
}

// Median and best seconds of fn over repeats runs after one warm-up.
struct Times {
  double median, best;
};
Times time_runs(int repeats, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < std::max(1, repeats); ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front()};
}

}  // namespace

void print_gemm_lines(int repeats, int only_threads, int only_rows) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> x(-1.0f, 1.0f);
  const int all = only_threads > 0 ? only_threads : pool_threads();
  // Rows for every thread's own product in the Nx1 line; the first M * kMaxK also feed the others.
  std::vector<float> a(size_t(512 * kMaxK * all));
  for (auto& v : a) v = x(gen);
  for (const char* kind : {"bf16", "affine4_g64"}) {
    for (const Shape& s : kShapes) {
      Weight w = make_weight(kind, s.n, s.k, gen);
      for (const int64_t M : {256, 512}) {
        if (only_rows > 0 && M != only_rows) continue;
        std::vector<float> c(size_t(M * s.n * all));
        const double flops = 2.0 * double(M) * double(s.n) * double(s.k);
        auto line = [&](const char* threads, const Times& packed, const Times* blas) {
          std::printf("gemm kind=%s model=%s shape=%s M=%lld N=%lld K=%lld threads=%s GFLOPs=%.1f best_GFLOPs=%.1f",
                      kind, s.model, s.name, (long long)M, (long long)s.n, (long long)s.k, threads, flops / packed.median / 1e9,
                      flops / packed.best / 1e9);
          if (blas) std::printf(" openblas_tiles_GFLOPs=%.1f", flops / blas->median / 1e9);
          std::printf("\n");
          std::fflush(stdout);
        };
        std::vector<int> counts{all};
        if (only_threads <= 0 && all > 1) counts.insert(counts.begin(), 1);
        for (int threads : counts) {
          ScopedThreadBudget budget(threads);
          const int runs = threads == 1 ? std::max(1, repeats / 3) : repeats;
          const Times packed =
              time_runs(runs, [&] { gemm_packed(M, s.n, s.k, a.data(), s.k, w.view, c.data(), s.n); });
          const Times blas = time_runs(runs, [&] { openblas_tiles(w, M, s.n, s.k, a.data(), c.data()); });
          line(std::to_string(threads).c_str(), packed, &blas);
        }
        if (all > 1) {
          // Every thread's product counts: the line reports the sum over threads.
          const Times each = time_runs(repeats, [&] {
            parallel_for(all, 1, [&](int64_t t0, int64_t t1) {
              ScopedThreadBudget one(1);
              for (int64_t t = t0; t < t1; ++t)
                gemm_packed(M, s.n, s.k, a.data() + t * 512 * kMaxK, s.k, w.view, c.data() + t * M * s.n, s.n);
            });
          });
          line((std::to_string(all) + "x1").c_str(), Times{each.median / all, each.best / all}, nullptr);
        }
      }
    }
  }
}

}  // namespace bench
