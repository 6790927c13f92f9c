// Products with a ternary projection in the two forms a loaded ternary model can hold, one line
// per case: one input row (decode) and 64 rows (a prefill chunk) against [rows, cols] matrices
// whose weights are -s, 0, +s or +2s.
//   dense: bf16 rows [out, in], multiplied through the transposed view (x times W^T);
//   affine2: the runtime's 2-bit affine form (scale s, bias -s per group of 128 columns).
// As in a model, each product reads a different matrix of a stack of `layers` (one per layer),
// so the weights come from memory rather than the last-level cache; times are per product.
// Usage: bitnet_ternary_bench [rows cols [layers [repeats]]]   (default: the shapes of a 2B model)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/common/median_time.h"
#include "common/half.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/ops.h"

using namespace tessel::mlx;

namespace {

template <class T>
T must(tessel::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

Array bf16_array(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  std::vector<uint16_t> h(values.size());
  for (size_t i = 0; i < values.size(); ++i) h[i] = common::f32_to_bf16(values[i]);
  return must(
      Array::from_bytes({reinterpret_cast<const uint8_t*>(h.data()), h.size() * 2}, shape, Dtype::Bf16));
}

void run_case(int32_t rows, int32_t cols, int layers, int repeats) {
  constexpr int32_t kGroup = 128;
  constexpr float kScale = 0.0125f;
  std::mt19937 gen(7);
  std::vector<uint8_t> codes(size_t(rows) * size_t(cols));
  for (auto& c : codes) c = uint8_t(gen() % 3);  // -s, 0, +s
  std::vector<float> dense(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) dense[i] = (float(codes[i]) - 1.0f) * kScale;
  std::vector<uint32_t> packed(size_t(rows) * size_t(cols) / 16, 0);
  for (size_t i = 0; i < codes.size(); ++i) packed[i / 16] |= uint32_t(codes[i]) << (2 * (i % 16));
  const size_t groups = size_t(rows) * size_t(cols / kGroup);

  std::vector<Array> w_dense, w_view, w_codes, scales, biases;
  for (int l = 0; l < layers; ++l) {
    w_dense.push_back(bf16_array(dense, {rows, cols}));
    w_view.push_back(must(w_dense.back().transpose({1, 0}, Device::Cpu)));
    w_codes.push_back(
        must(Array::from_bytes({reinterpret_cast<const uint8_t*>(packed.data()), packed.size() * 4},
                               {rows, cols / 16}, Dtype::U32)));
    scales.push_back(bf16_array(std::vector<float>(groups, kScale), {rows, cols / kGroup}));
    biases.push_back(bf16_array(std::vector<float>(groups, -kScale), {rows, cols / kGroup}));
  }

  for (int32_t m : {1, 64}) {
    std::vector<float> xv(size_t(m) * size_t(cols));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : xv) v = dist(gen);
    Array x = bf16_array(xv, {m, cols});
    const double t_dense =
        bench::median_seconds(repeats,
                              [&] {
                                for (int l = 0; l < layers; ++l) {
                                  Array y = must(ops::matmul::matmul(x, w_view[size_t(l)], Device::Gpu));
                                  (void)must(y.to_bytes());
                                }
                              }) /
        layers;
    const double t_affine = bench::median_seconds(repeats,
                                                  [&] {
                                                    for (int l = 0; l < layers; ++l) {
                                                      const size_t i = size_t(l);
                                                      Array y = must(ops::matmul::quantized_matmul(
                                                          x, w_codes[i], scales[i], &biases[i], kGroup, 2,
                                                          "affine", true, Device::Gpu));
                                                      (void)must(y.to_bytes());
                                                    }
                                                  }) /
                            layers;
    std::printf(
        "ternary rows=%d cols=%d layers=%d input_rows=%d dense_bf16_ms=%.3f affine2_ms=%.3f speedup=%.2f\n",
        rows, cols, layers, m, t_dense * 1e3, t_affine * 1e3, t_dense / t_affine);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int layers = argc > 3 ? std::atoi(argv[3]) : 16;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  if (argc > 2) {
    run_case(std::atoi(argv[1]), std::atoi(argv[2]), layers, repeats);
    return 0;
  }
  run_case(6912, 2560, layers, repeats);  // gate and up projections
  run_case(2560, 6912, layers, repeats);  // down projection
  run_case(2560, 2560, layers, repeats);  // query and output projections
  return 0;
}
