// Decode products with affine codes narrower than a byte's half or not dividing a 32-bit word (3,
// 5, 6 and 2 bits), whose codes straddle words: against a scalar reference that reads the codes
// from the words, for both layouts, odd group counts, weight-row counts that leave remainders and
// one or several rows of x; a row of a several-row product has the bits of the one-row product;
// in the attention form (query heads over their KV head's keys and values, the matrices
// broadcast over a repeat axis) each entry has the bits of its own one-matrix product.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tensor_bits.h"
#include "testkit/all_close.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

std::vector<float> values_of(const Tensor& t) {
  const Tensor c = make_contiguous(t);
  std::vector<float> out(static_cast<size_t>(c.size()));
  convert(c.dtype, c.bytes(), 1, DT::F32, out.data(), c.size());
  return out;
}

// The weight [rows, cols] the codes stand for, each code read from its row's 32-bit words as
// the bit stream they hold: code j at bit j * bits, across two words where it straddles them.
std::vector<double> reference_weight(const std::vector<Tensor>& q, int bits, int64_t group, int64_t rows,
                                     int64_t cols) {
  const Tensor codes = make_contiguous(q[0]);
  const int64_t words = codes.shape.back();
  const uint32_t* w = codes.ptr<uint32_t>();
  const std::vector<float> scales = values_of(q[1]), biases = values_of(q[2]);
  const int64_t groups = cols / group;
  std::vector<double> out(size_t(rows * cols));
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < cols; ++j) {
      const int64_t bit = j * bits, word = bit / 32, shift = bit % 32;
      uint64_t v = w[i * words + word] >> shift;
      if (shift + bits > 32) v |= uint64_t(w[i * words + word + 1]) << (32 - shift);
      const uint32_t code = uint32_t(v) & ((1u << bits) - 1);
      const size_t g = size_t(i * groups + j / group);
      out[size_t(i * cols + j)] = double(scales[g]) * code + double(biases[g]);
    }
  return out;
}

// x [M, K] times the weight: transposed, y[r][n] = x[r] . row n; plain, y[r][c] = sum_k x[r][k] w[k][c].
std::vector<double> reference_product(const std::vector<float>& x, const std::vector<double>& w, int64_t M,
                                      int64_t rows, int64_t cols, bool transpose) {
  const int64_t K = transpose ? cols : rows, N = transpose ? rows : cols;
  std::vector<double> y(size_t(M * N), 0.0);
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k)
        y[size_t(r * N + n)] +=
            double(x[size_t(r * K + k)]) * (transpose ? w[size_t(n * cols + k)] : w[size_t(k * cols + n)]);
  return y;
}

struct Case {
  int bits;
  bool transpose;
  DT x_type;
  int64_t M, rows, cols;  // the weight is rows x cols, groups of 64 along cols
};

TEST(QmmNarrowCodes, ProductsMatchTheScalarReference) {
  const Case cases[] = {
      {3, true, DT::BF16, 1, 37, 192},    // three groups, weight rows past the blocks of four
      {3, true, DT::BF16, 3, 1000, 320},  // five groups, several rows of x
      {3, true, DT::F32, 5, 130, 64},     // one group, more rows of x than one pass takes
      {3, true, DT::F16, 2, 4100, 128},
      {3, false, DT::BF16, 1, 300, 192},  // plain layout: rows past the passes of 128
      {3, false, DT::BF16, 3, 129, 320},
      {3, false, DT::F32, 5, 70, 64},
      {5, true, DT::BF16, 2, 77, 192},
      {6, false, DT::BF16, 2, 133, 192},
      {2, true, DT::BF16, 1, 45, 128},
  };
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit " + (c.transpose ? "transposed " : "plain ") + dt_name(c.x_type) +
                 " M " + std::to_string(c.M) + " weight " + std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const QFormat fmt{QKind::Affine, c.bits, 64};
    const std::vector<Tensor> q = quantize(random_tensor(DT::BF16, {c.rows, c.cols}, rng, -2.0f, 2.0f), fmt);
    ASSERT_EQ(q.size(), 3u);
    const int64_t K = c.transpose ? c.cols : c.rows, N = c.transpose ? c.rows : c.cols;
    const Tensor x = random_tensor(c.x_type, {c.M, K}, rng, -1.0f, 1.0f);
    const Tensor got = quantized_matmul(x, q[0], q[1], &q[2], c.transpose, fmt);
    ASSERT_EQ(got.shape, (Shape{c.M, N}));
    const std::vector<double> want =
        reference_product(values_of(x), reference_weight(q, c.bits, 64, c.rows, c.cols), c.M, c.rows, c.cols,
                          c.transpose);
    // Rounded to x's type when x is 16-bit; f32 sums of up to a few hundred terms otherwise.
    const double rel = c.x_type == DT::F32 ? 1e-5 : 1e-2;
    EXPECT_TRUE(testkit::all_close(values_of(got), want, {.absolute = 1e-3, .relative = rel, .floor = 1}));
    for (int64_t r = 0; r < c.M; ++r) {
      const Tensor one = quantized_matmul(slice(x, SliceRegion{{r, 0}, {1, K}, {1, 1}}), q[0], q[1], &q[2],
                                          c.transpose, fmt);
      tensor_bits::expect_same_bits(make_contiguous(slice(got, SliceRegion{{r, 0}, {1, N}, {1, 1}})), one,
                                    "row " + std::to_string(r) + " alone");
    }
  }
}

struct AttentionCase {
  int bits;
  int64_t heads, reps, M, keys, D;
};

// Scores q . K^T of every query head over its KV head's keys, then probabilities . V, with the
// codes broadcast over the repeat axis as the mixed affine caches attend.
TEST(QmmNarrowCodes, AttentionFormGivesEachEntryTheBitsOfItsOwnProduct) {
  const AttentionCase cases[] = {
      {3, 4, 2, 1, 1500, 128},  // key count past the job's pieces
      {3, 2, 3, 2, 600, 192},   // three groups per key, several rows per entry
      {5, 2, 2, 1, 300, 128},
  };
  std::mt19937 rng(29);
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit heads " + std::to_string(c.heads) + " reps " +
                 std::to_string(c.reps) + " M " + std::to_string(c.M) + " keys " + std::to_string(c.keys));
    const QFormat fmt{QKind::Affine, c.bits, 64};
    for (const bool transpose : {true, false}) {
      SCOPED_TRACE(transpose ? "scores" : "values");
      const std::vector<Tensor> q =
          quantize(random_tensor(DT::BF16, {1, c.heads, c.keys, c.D}, rng, -2.0f, 2.0f), fmt);
      ASSERT_EQ(q.size(), 3u);
      const int64_t K = transpose ? c.D : c.keys, N = transpose ? c.keys : c.D;
      const Tensor x = random_tensor(DT::BF16, {1, c.heads, c.reps, c.M, K}, rng, transpose ? -1.0f : 0.0f, 1.0f);
      const Tensor w = expand_dims(q[0], 2), s = expand_dims(q[1], 2), b = expand_dims(q[2], 2);
      const Tensor got = quantized_matmul(x, w, s, &b, transpose, fmt);
      ASSERT_EQ(got.shape, (Shape{1, c.heads, c.reps, c.M, N}));
      for (int64_t h = 0; h < c.heads; ++h) {
        std::vector<Tensor> head;
        for (const Tensor& t : q) {
          const SliceRegion one{{0, h, 0, 0}, {1, 1, c.keys, t.shape[3]}, {1, 1, 1, 1}};
          head.push_back(reshape(make_contiguous(slice(t, one)), {c.keys, t.shape[3]}));
        }
        const std::vector<double> weight = reference_weight(head, c.bits, 64, c.keys, c.D);
        for (int64_t r = 0; r < c.reps; ++r) {
          const Tensor xr = reshape(
              make_contiguous(slice(x, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, K}, {1, 1, 1, 1, 1}})),
              {c.M, K});
          const Tensor part = reshape(
              make_contiguous(slice(got, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, N}, {1, 1, 1, 1, 1}})),
              {c.M, N});
          const std::string where = "head " + std::to_string(h) + " repeat " + std::to_string(r);
          tensor_bits::expect_same_bits(part, quantized_matmul(xr, head[0], head[1], &head[2], transpose, fmt),
                                        where);
          const std::vector<double> want = reference_product(values_of(xr), weight, c.M, c.keys, c.D, transpose);
          EXPECT_TRUE(testkit::all_close(values_of(part), want, {.absolute = 1e-3, .relative = 1e-2, .floor = 1}))
              << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
