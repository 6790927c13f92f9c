// GEMM lines of the quantized-product benchmark: the prefill products of the Qwen3-0.6B shape
// (512 prompt rows against each weight) through the runtime's packed product and through the
// OpenBLAS tile path it replaces, at one thread and at every thread, in GFLOP/s.

#include "bench/qmm/gemm_lines.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/common/median_time.h"
#include "tcr-blas.h"
#include "tcr-dtype.h"
#include "tcr-gemm.h"
#include "tcr-quant.h"
#include "tcr-thread-pool.h"

namespace bench {
namespace {

using namespace tessel::tcr::detail;

struct Shape {
  const char* name;
  int64_t n, k;
};

// q/k/v apart and stacked, attention output, gate+up stacked, down.
constexpr Shape kShapes[] = {{"q", 2048, 1024}, {"kv", 1024, 1024},      {"qkv", 4096, 1024},
                             {"o", 1024, 2048}, {"gate_up", 6144, 1024}, {"down", 1024, 3072}};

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

}  // namespace

void print_gemm_lines(int repeats, int only_threads) {
  const int64_t M = 512;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> x(-1.0f, 1.0f);
  std::vector<float> a(size_t(M * 3072));
  for (auto& v : a) v = x(gen);
  for (const char* kind : {"bf16", "affine4_g64"}) {
    for (const Shape& s : kShapes) {
      Weight w = make_weight(kind, s.n, s.k, gen);
      std::vector<float> c(size_t(M * s.n));
      const double flops = 2.0 * double(M) * double(s.n) * double(s.k);
      for (int threads : {1, pool_threads()}) {
        if (only_threads > 0 && threads != only_threads) continue;
        ScopedThreadBudget budget(threads);
        const int runs = threads == 1 ? std::max(1, repeats / 3) : repeats;
        const double packed =
            median_seconds(runs, [&] { gemm_packed(M, s.n, s.k, a.data(), s.k, w.view, c.data(), s.n); });
        const double blas = median_seconds(runs, [&] { openblas_tiles(w, M, s.n, s.k, a.data(), c.data()); });
        std::printf(
            "gemm kind=%s shape=%s M=%lld N=%lld K=%lld threads=%d GFLOPs=%.1f openblas_tiles_GFLOPs=%.1f\n",
            kind, s.name, (long long)M, (long long)s.n, (long long)s.k, threads, flops / packed / 1e9,
            flops / blas / 1e9);
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace bench
