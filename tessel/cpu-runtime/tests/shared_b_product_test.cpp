// Batches of few-row products whose entries share B (a decode step's probabilities times the
// values of its KV heads): close to an exact reference for each operand type, with the depth not
// a multiple of the band and B a strided view into a longer buffer (a cache cut to its filled
// rows); the same bits whatever the thread count; and the shapes it declines still multiply
// right through the general product.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tcr-kernels.h"
#include "tcr-shared-b-product.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

std::vector<float> as_f32(const Tensor& t) {
  const Tensor c = make_contiguous(t);
  std::vector<float> out(size_t(c.size()));
  convert(c.dtype, c.bytes(), 1, DT::F32, out.data(), c.size());
  return out;
}

struct Case {
  DT a_type, b_type;
  int64_t kv_heads, reps, M, K, N, capacity;  // B holds `capacity` rows, of which K are used
  bool taken;                                  // whether the shared-B kernel takes the shape
};

std::string name_of(const Case& c) {
  return std::string(dt_name(c.a_type)) + " x " + dt_name(c.b_type) + " heads " + std::to_string(c.kv_heads) +
         " reps " + std::to_string(c.reps) + " M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " N " +
         std::to_string(c.N);
}

// a [1, heads, reps, M, K], b the first K rows of [1, heads, 1, capacity, N].
struct Operands {
  Tensor a, b;
};

Operands operands_of(const Case& c, std::mt19937& rng) {
  Tensor a = random_tensor(c.a_type, {1, c.kv_heads, c.reps, c.M, c.K}, rng, 0.0f, 1.0f);
  Tensor full = random_tensor(c.b_type, {1, c.kv_heads, 1, c.capacity, c.N}, rng, -1.0f, 1.0f);
  Tensor b = slice(full, SliceRegion{{0, 0, 0, 0, 0}, {1, c.kv_heads, 1, c.K, c.N}, {1, 1, 1, 1, 1}});
  return {a, b};
}

TEST(SharedBProducts, MatchExactProductsForEachOperandType) {
  const Case cases[] = {
      {DT::F32, DT::BF16, 4, 2, 1, 20000, 128, 20500, true},
      {DT::F32, DT::BF16, 2, 4, 1, 3000, 128, 3000, true},
      {DT::BF16, DT::F16, 3, 1, 2, 1500, 64, 1600, true},
      {DT::F32, DT::F32, 2, 2, 3, 1024, 256, 1030, true},
      {DT::F32, DT::BF16, 2, 2, 1, 1000, 128, 1000, false},  // short depth
      {DT::F32, DT::BF16, 1, 20, 1, 2048, 128, 2048, false},  // more rows per B than it holds
      {DT::F32, DT::BF16, 2, 2, 1, 2048, 1024, 2048, false},  // rows of B too wide
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    const Operands ops = operands_of(c, rng);
    const Tensor got = matmul(ops.a, ops.b);
    ASSERT_EQ(got.shape, (Shape{1, c.kv_heads, c.reps, c.M, c.N}));
    const std::vector<float> a = as_f32(ops.a), b = as_f32(ops.b), y = as_f32(got);
    for (int64_t h = 0; h < c.kv_heads; ++h)
      for (int64_t r = 0; r < c.reps * c.M; ++r)
        for (int64_t n = 0; n < c.N; ++n) {
          double exact = 0.0, magnitude = 0.0;
          for (int64_t k = 0; k < c.K; ++k) {
            const double p = double(a[size_t((h * c.reps * c.M + r) * c.K + k)]) * b[size_t((h * c.K + k) * c.N + n)];
            exact += p;
            magnitude += std::fabs(p);
          }
          const float v = y[size_t((h * c.reps * c.M + r) * c.N + n)];
          ASSERT_NEAR(v, exact, 1e-5 * magnitude + 1e-6) << "head " << h << " row " << r << " column " << n;
        }
    Tensor out = new_tensor(DT::F32, {1, c.kv_heads, c.reps, c.M, c.N});
    const Tensor av = broadcast_view(ops.a, {1, c.kv_heads, c.reps, c.M, c.K}, "test");
    const Tensor bv = broadcast_view(ops.b, {1, c.kv_heads, c.reps, c.K, c.N}, "test");
    EXPECT_EQ(shared_b_products(av, bv, c.M, c.K, c.N, out), c.taken);
  }
}

TEST(SharedBProducts, BitsDoNotDependOnTheThreadCount) {
  std::mt19937 rng(9);
  const Case c{DT::F32, DT::BF16, 4, 2, 1, 5000, 128, 5000, true};
  const Operands ops = operands_of(c, rng);
  Tensor one, many;
  {
    ScopedThreadBudget budget(1);
    one = matmul(ops.a, ops.b);
  }
  {
    ScopedThreadBudget budget(pool_threads());
    many = matmul(ops.a, ops.b);
  }
  tensor_bits::expect_same_bits(many, one, "one thread against the pool");
}

}  // namespace
}  // namespace tessel::tcr::detail
