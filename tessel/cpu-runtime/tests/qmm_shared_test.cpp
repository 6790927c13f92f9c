// Decode products of a batch whose entries share quantized matrices (query heads over their KV
// head's packed keys, the matrix broadcast over a repeat axis), against each entry's own
// one-matrix product: short rows (the sixteen-key kernel, key counts that leave a tail) equal up
// to the rounding of the output, wider rows bit for bit; 4- and 8-bit codes, bf16 and f16 rows,
// one and several rows per entry.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>
#include <string>

#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

struct Case {
  int bits;
  DT x_type;
  int64_t heads, reps, M, keys, D;
  bool same_bits;
};

std::vector<float> values_of(const Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.size()));
  convert(t.dtype, t.bytes(), 1, DT::F32, out.data(), t.size());
  return out;
}

TEST(QmmSharedMatrices, EachEntryHasTheBitsOfItsOwnProduct) {
  const Case cases[] = {
      {8, DT::BF16, 4, 2, 1, 3000, 128, false},
      {4, DT::BF16, 4, 2, 1, 3000, 128, false},
      {4, DT::F16, 2, 3, 2, 1501, 256, false},
      {8, DT::BF16, 2, 1, 1, 1030, 64, false},
      {8, DT::BF16, 2, 2, 1, 1024, 512, true},  // rows too wide for the sixteen-key kernel
      {4, DT::BF16, 2, 2, 1, 2000, 512, true},
      {8, DT::BF16, 2, 2, 1, 200, 128, true},  // too few keys: each entry on its own
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    const int64_t D = c.D;
    SCOPED_TRACE(std::to_string(c.bits) + "-bit " + dt_name(c.x_type) + " reps " + std::to_string(c.reps) + " M " +
                 std::to_string(c.M) + " keys " + std::to_string(c.keys));
    const QFormat fmt{QKind::Affine, c.bits, 64};
    const Tensor keys = random_tensor(DT::BF16, {1, c.heads, c.keys, D}, rng, -2.0f, 2.0f);
    const std::vector<Tensor> q = quantize(keys, fmt);
    ASSERT_EQ(q.size(), 3u);
    const Tensor x = random_tensor(c.x_type, {1, c.heads, c.reps, c.M, D}, rng, -1.0f, 1.0f);
    const Tensor w = expand_dims(q[0], 2), s = expand_dims(q[1], 2), b = expand_dims(q[2], 2);
    const Tensor got = quantized_matmul(x, w, s, &b, true, fmt);
    ASSERT_EQ(got.shape, (Shape{1, c.heads, c.reps, c.M, c.keys}));
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t r = 0; r < c.reps; ++r) {
        const SliceRegion one_head{{0, h, 0, 0}, {1, 1, c.keys, q[0].shape[3]}, {1, 1, 1, 1}};
        const SliceRegion one_head_params{{0, h, 0, 0}, {1, 1, c.keys, q[1].shape[3]}, {1, 1, 1, 1}};
        const Tensor wh = reshape(make_contiguous(slice(q[0], one_head)), {c.keys, q[0].shape[3]});
        const Tensor sh = reshape(make_contiguous(slice(q[1], one_head_params)), {c.keys, q[1].shape[3]});
        const Tensor bh = reshape(make_contiguous(slice(q[2], one_head_params)), {c.keys, q[2].shape[3]});
        const Tensor xr = reshape(make_contiguous(slice(x, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, D},
                                                                       {1, 1, 1, 1, 1}})),
                                  {c.M, D});
        const Tensor want = quantized_matmul(xr, wh, sh, &bh, true, fmt);
        const Tensor part = reshape(make_contiguous(slice(got, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, c.keys},
                                                                          {1, 1, 1, 1, 1}})),
                                    {c.M, c.keys});
        const std::string where = "head " + std::to_string(h) + " repeat " + std::to_string(r);
        if (c.same_bits) {
          tensor_bits::expect_same_bits(part, want, where);
          continue;
        }
        const std::vector<float> g = values_of(part), e = values_of(want);
        for (size_t i = 0; i < g.size(); ++i)
          ASSERT_NEAR(g[i], e[i], 1e-2 * std::fabs(e[i]) + 1e-3) << where << " key " << i;
      }
  }
}

// Probabilities times values (not transposed): a few rows against a head's narrow value matrix
// broadcast over a repeat axis go over the pool as whole products, the entries of one matrix as
// one product of their rows (split where they exceed the few-row limit); each entry keeps the
// bits of its own product, and wider matrices keep theirs on the usual path.
TEST(QmmSharedMatrices, ValueProductsOfEachEntryHaveTheBitsOfTheirOwnProduct) {
  struct ValueCase {
    int bits;
    int64_t heads, reps, M, positions, D;
  };
  const ValueCase cases[] = {
      {4, 8, 2, 1, 700, 128}, {8, 4, 3, 2, 300, 128}, {4, 2, 8, 2, 257, 64},  // 16 rows of one matrix: split
      {8, 2, 2, 1, 100, 512},  // more than one column band: each entry on its own as before
  };
  std::mt19937 rng(29);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit heads " + std::to_string(c.heads) + " reps " + std::to_string(c.reps) +
                 " M " + std::to_string(c.M) + " D " + std::to_string(c.D));
    const QFormat fmt{QKind::Affine, c.bits, 64};
    const Tensor values = random_tensor(DT::BF16, {1, c.heads, c.positions, c.D}, rng, -2.0f, 2.0f);
    const std::vector<Tensor> q = quantize(values, fmt);
    ASSERT_EQ(q.size(), 3u);
    const Tensor p = random_tensor(DT::BF16, {1, c.heads, c.reps, c.M, c.positions}, rng, 0.0f, 1.0f);
    const Tensor w = expand_dims(q[0], 2), s = expand_dims(q[1], 2), b = expand_dims(q[2], 2);
    const Tensor got = quantized_matmul(p, w, s, &b, false, fmt);
    ASSERT_EQ(got.shape, (Shape{1, c.heads, c.reps, c.M, c.D}));
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t r = 0; r < c.reps; ++r) {
        const auto head = [&](const Tensor& t) {
          const SliceRegion one{{0, h, 0, 0}, {1, 1, c.positions, t.shape[3]}, {1, 1, 1, 1}};
          return reshape(make_contiguous(slice(t, one)), {c.positions, t.shape[3]});
        };
        const Tensor wh = head(q[0]), sh = head(q[1]), bh = head(q[2]);
        const Tensor pr = reshape(make_contiguous(slice(p, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, c.positions},
                                                                       {1, 1, 1, 1, 1}})),
                                  {c.M, c.positions});
        const Tensor want = quantized_matmul(pr, wh, sh, &bh, false, fmt);
        const Tensor part = reshape(
            make_contiguous(slice(got, SliceRegion{{0, h, r, 0, 0}, {1, 1, 1, c.M, c.D}, {1, 1, 1, 1, 1}})),
            {c.M, c.D});
        tensor_bits::expect_same_bits(part, want, "head " + std::to_string(h) + " repeat " + std::to_string(r));
      }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
