// What a verify pass of a few rows costs against a one-row decode product, per weight kind: a
// bf16 weight of the output head's shape (151936 x 1024, 311 MB) and a 4-bit (group 64) weight
// of a large layer's shape (8192 x 4096), each read cold (the weight outgrows the last-level
// cache). A product that reads its weight once for all rows stays near 1x the one-row time as
// the rows grow; one that reads it once per pass of its kernels steps up past every four rows.
//
//   verify_rows_bench [--rounds N]
//
// One line per weight kind and row count (median over the rounds, rounds interleaved):
//   verify_rows weight=bf16-head rows=5 ms=... one_row_ms=... ratio=...
// and the arithmetic alone, a cached 4-bit weight on one thread (fastest round):
//   verify_rows weight=q4-cached threads=1 rows=5 ms=... ns_per_row_and_chunk=...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"

namespace {

using namespace tessel::tcr::detail;
using Clock = std::chrono::steady_clock;
constexpr int64_t kRowCounts[] = {1, 2, 4, 5, 6, 8};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class Product>
double ms_of(Product&& product) {
  const auto start = Clock::now();
  product();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* weight, const std::vector<std::vector<double>>& ms) {
  const double one = median(ms[0]);
  for (size_t i = 0; i < ms.size(); ++i) {
    std::printf("verify_rows weight=%s rows=%lld ms=%.2f one_row_ms=%.2f ratio=%.2f\n", weight,
                static_cast<long long>(kRowCounts[i]), median(ms[i]), one,
                one > 0.0 ? median(ms[i]) / one : 0.0);
  }
  std::fflush(stdout);
}

void bf16_head(int rounds, std::mt19937& rng) {
  const int64_t N = 151936, K = 1024;
  Tensor w = new_tensor(DT::BF16, {N, K});
  for (int64_t i = 0; i < w.size(); ++i)
    w.ptr<uint16_t>()[i] = f32_to_bf16_bits(float(int(rng() % 2001) - 1000) * 1e-4f);
  const Tensor wt = transpose(w, {1, 0});
  std::vector<std::vector<double>> ms(std::size(kRowCounts));
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(kRowCounts); ++i) {
      Tensor x = new_tensor(DT::BF16, {kRowCounts[i], K});
      for (int64_t j = 0; j < x.size(); ++j) x.ptr<uint16_t>()[j] = f32_to_bf16_bits(float(j % 7) - 3.0f);
      ms[i].push_back(ms_of([&] { (void)matmul(x, wt); }));
    }
  }
  report("bf16-head", ms);
}

// A 4-bit affine weight [N, K] of random codes with one scale and bias for every group of G.
struct Q4Weight {
  Tensor codes, scales, biases;
};
Q4Weight random_q4_weight(int64_t N, int64_t K, int64_t G, std::mt19937& rng) {
  Q4Weight w{new_tensor(DT::U32, {N, K / 8}), new_tensor(DT::BF16, {N, K / G}),
             new_tensor(DT::BF16, {N, K / G})};
  for (int64_t i = 0; i < w.codes.size(); ++i) w.codes.ptr<uint32_t>()[i] = uint32_t(rng());
  for (int64_t i = 0; i < w.scales.size(); ++i) {
    w.scales.ptr<uint16_t>()[i] = f32_to_bf16_bits(0.01f);
    w.biases.ptr<uint16_t>()[i] = f32_to_bf16_bits(-0.08f);
  }
  return w;
}

void q4_weight(const char* name, int64_t N, int64_t K, int kCopies, int rounds, std::mt19937& rng) {
  const int64_t G = 64;
  std::vector<Tensor> codes, scales, biases;
  for (int c = 0; c < kCopies; ++c) {
    Q4Weight w = random_q4_weight(N, K, G, rng);
    codes.push_back(w.codes);
    scales.push_back(w.scales);
    biases.push_back(w.biases);
  }
  const QFormat fmt{QKind::Affine, 4, int(G)};
  std::vector<std::vector<double>> ms(std::size(kRowCounts));
  int copy = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(kRowCounts); ++i) {
      Tensor x = new_tensor(DT::BF16, {kRowCounts[i], K});
      for (int64_t j = 0; j < x.size(); ++j) x.ptr<uint16_t>()[j] = f32_to_bf16_bits(float(j % 7) - 3.0f);
      const int c = copy++ % kCopies;
      ms[i].push_back(ms_of([&] { (void)quantized_matmul(x, codes[c], scales[c], &biases[c], true, fmt); }));
    }
  }
  report(name, ms);
}

// The arithmetic of a few-row product apart from its memory: one thread against a 4-bit weight
// that stays in its core's second-level cache (512 x 1280, a head's width), each product repeated
// and the fastest round kept (a busy machine only ever slows a round). A one-row product is bound
// by memory and a few-row one by these sums, so this cost per row of x and 64 weight columns,
// times the rows and the weight's 64-column chunks, over the threads, is what a verify pass of
// those rows cannot go below however its weight is read.
void q4_compute(int rounds, std::mt19937& rng) {
  const int64_t N = 512, K = 1280, G = 64, kRepeat = 50;
  const Q4Weight w = random_q4_weight(N, K, G, rng);
  const Tensor &q = w.codes, &s = w.scales, &b = w.biases;
  const QFormat fmt{QKind::Affine, 4, int(G)};
  const ScopedThreadBudget one_thread(1);
  std::vector<double> best(std::size(kRowCounts), 1e30);
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(kRowCounts); ++i) {
      Tensor x = new_tensor(DT::BF16, {kRowCounts[i], K});
      for (int64_t j = 0; j < x.size(); ++j) x.ptr<uint16_t>()[j] = f32_to_bf16_bits(float(j % 7) - 3.0f);
      (void)quantized_matmul(x, q, s, &b, true, fmt);
      const double ms = ms_of([&] {
        for (int64_t r = 0; r < kRepeat; ++r) (void)quantized_matmul(x, q, s, &b, true, fmt);
      });
      best[i] = std::min(best[i], ms / double(kRepeat));
    }
  }
  for (size_t i = 0; i < std::size(kRowCounts); ++i) {
    const double ns = best[i] * 1e6 / double(N * (K / 64) * kRowCounts[i]);
    std::printf("verify_rows weight=q4-cached threads=1 rows=%lld ms=%.4f ns_per_row_and_chunk=%.3f\n",
                static_cast<long long>(kRowCounts[i]), best[i], ns);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: verify_rows_bench [--rounds N]\n");
      return 2;
    }
  }
  std::mt19937 rng(5);
  bf16_head(rounds, rng);
  // Copies that together outgrow the last-level cache, so each product reads its weight cold.
  q4_weight("q4-layer", 8192, 4096, 8, rounds, rng);
  q4_weight("q4-head", 262144, 1280, 2, rounds, rng);
  q4_compute(rounds, rng);
  return 0;
}
