// The float multiply-add peak the prefill products are measured against: each thread runs twelve
// independent chains of 8-lane fused multiply-adds (enough to keep two FMA pipes of four cycles'
// latency busy) from registers, no memory, the median of several rounds. One line:
//   fma threads=N gmacs=...   (multiply-adds per second over all threads, in billions)
//
//   fma_peak [rounds]   (default 5; threads: TESSEL_CPU_THREADS, else every core)

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/median_time.h"

#ifdef __FMA__
#include <immintrin.h>
#endif

namespace {

constexpr long kSteps = 50'000'000;
constexpr int kChains = 12;

#ifdef __FMA__
float chains() {
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  __m256 a0 = _mm256_set1_ps(1.00f), a1 = _mm256_set1_ps(1.01f), a2 = _mm256_set1_ps(1.02f),
         a3 = _mm256_set1_ps(1.03f), a4 = _mm256_set1_ps(1.04f), a5 = _mm256_set1_ps(1.05f),
         a6 = _mm256_set1_ps(1.06f), a7 = _mm256_set1_ps(1.07f), a8 = _mm256_set1_ps(1.08f),
         a9 = _mm256_set1_ps(1.09f), a10 = _mm256_set1_ps(1.10f), a11 = _mm256_set1_ps(1.11f);
  for (long k = 0; k < kSteps; ++k) {
    a0 = _mm256_fmadd_ps(a0, m, c), a1 = _mm256_fmadd_ps(a1, m, c), a2 = _mm256_fmadd_ps(a2, m, c);
    a3 = _mm256_fmadd_ps(a3, m, c), a4 = _mm256_fmadd_ps(a4, m, c), a5 = _mm256_fmadd_ps(a5, m, c);
    a6 = _mm256_fmadd_ps(a6, m, c), a7 = _mm256_fmadd_ps(a7, m, c), a8 = _mm256_fmadd_ps(a8, m, c);
    a9 = _mm256_fmadd_ps(a9, m, c), a10 = _mm256_fmadd_ps(a10, m, c), a11 = _mm256_fmadd_ps(a11, m, c);
  }
  const __m256 s = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)), _mm256_add_ps(a4, a5)),
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a6, a7), _mm256_add_ps(a8, a9)), _mm256_add_ps(a10, a11)));
  return _mm256_cvtss_f32(s);
}
constexpr int kLanes = 8;
#else
float chains() {
  float a[kChains];
  for (int i = 0; i < kChains; ++i) a[i] = 1.0f + 0.01f * float(i);
  for (long k = 0; k < kSteps; ++k)
    for (float& v : a) v = v * 0.999999f + 1e-7f;
  float s = 0;
  for (float v : a) s += v;
  return s;
}
constexpr int kLanes = 1;
#endif

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: fma_peak [rounds]\n");
    return 2;
  }
  const char* env = std::getenv("TESSEL_CPU_THREADS");
  int threads = env ? std::atoi(env) : 0;
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  volatile float sink = 0;
  const double seconds = bench::median_seconds(rounds, [&] {
    std::vector<float> out(size_t(threads), 0.0f);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&out, t] { out[size_t(t)] = chains(); });
    out[0] = chains();
    for (auto& w : pool) w.join();
    for (float v : out) sink = sink + v;
  });
  const double macs = double(kSteps) * kChains * kLanes * threads;
  std::printf("fma threads=%d gmacs=%.1f\n", threads, macs / seconds / 1e9);
  return 0;
}
