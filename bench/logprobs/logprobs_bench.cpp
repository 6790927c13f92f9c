// Per-call time of the log-probability report of one step (capture_logprobs: the row read back
// to the host, the normaliser over the vocabulary and the top ids), one line per vocabulary
// size and list length:
//   logprobs vocab=151936 n=20 dtype=f32 ... ms
// Usage: logprobs_bench [repeats]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/mlx/array.h"
#include "tessel/models/decode_loop/decode_loop.h"

using namespace tessel;

namespace {

mlx::Array logits_row(int32_t vocab, mlx::Dtype dtype) {
  std::vector<float> v(static_cast<size_t>(vocab));
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (auto& x : v) x = dist(gen);
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  mlx::Array a = std::move(mlx::Array::from_bytes(bytes, {1, vocab}, mlx::Dtype::F32).value());
  return dtype == mlx::Dtype::F32 ? std::move(a) : std::move(a.astype(dtype, mlx::Device::Gpu).value());
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int32_t chosen_id = 17;
  uint8_t id_bytes[4];
  std::memcpy(id_bytes, &chosen_id, 4);
  const mlx::Array chosen = std::move(mlx::Array::from_bytes(id_bytes, {1}, mlx::Dtype::I32).value());
  for (int32_t vocab : {151936, 262144}) {
    for (mlx::Dtype dtype : {mlx::Dtype::F32, mlx::Dtype::Bf16}) {
      const mlx::Array row = logits_row(vocab, dtype);
      for (uint32_t n : {8u, 20u}) {
        const double s = bench::median_seconds(repeats, [&] {
          if (!models::capture_logprobs(row, chosen, n)) std::exit(1);
        });
        std::printf("logprobs vocab=%d n=%u dtype=%s %.3f ms\n", vocab, n, dtype == mlx::Dtype::F32 ? "f32" : "bf16",
                    s * 1e3);
      }
    }
  }
  return 0;
}
