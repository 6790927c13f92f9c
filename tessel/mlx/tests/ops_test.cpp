// Operations on small hand-computed cases.

#include <gtest/gtest.h>

#include <cmath>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "test_util.h"

namespace tessel::mlx {
namespace {

using namespace testing;
using namespace ops;
constexpr Device G = Device::Gpu;

TEST(OpsElementwise, BroadcastingAndResults) {
  Array col = f32({1, 2}, {2, 1});
  Array row = f32({10, 20, 30}, {3});
  ASSERT_OK_AND_MOVE(sum, arith::add(col, row, G));
  EXPECT_EQ(sum.shape(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(read_as<float>(sum), (std::vector<float>{11, 21, 31, 12, 22, 32}));
  ASSERT_OK_AND_MOVE(diff, arith::subtract(row, col, G));
  EXPECT_EQ(read_as<float>(diff), (std::vector<float>{9, 19, 29, 8, 18, 28}));
  ASSERT_OK_AND_MOVE(q, arith::divide(i32({7, -7}, {2}), i32({2, 2}, {2}), G));
  EXPECT_EQ(q.dtype(), Dtype::F32);
  EXPECT_EQ(read_as<float>(q), (std::vector<float>{3.5f, -3.5f}));
  ASSERT_OK_AND_MOVE(fd, arith::floor_divide(i32({7, -7, 6}, {3}), i32({2, 2, -4}, {3}), G));
  EXPECT_EQ(fd.dtype(), Dtype::I32);
  EXPECT_EQ(read_as<int32_t>(fd), (std::vector<int32_t>{3, -4, -2}));
  ASSERT_OK_AND_MOVE(ffd, arith::floor_divide(f32({7.5f, -7.5f}, {2}), f32({2, 2}, {2}), G));
  EXPECT_EQ(read_as<float>(ffd), (std::vector<float>{3, -4}));
  ASSERT_OK_AND_MOVE(mx, shape::maximum(f32({1, 5, -2}, {3}), f32({3}, {}), G));
  EXPECT_EQ(read_as<float>(mx), (std::vector<float>{3, 5, 3}));
  ASSERT_OK_AND_MOVE(w, arith::where_cond(f32({1, 0, 2}, {3}), f32({1, 2, 3}, {3}), f32({-1}, {1}), G));
  EXPECT_EQ(read_as<float>(w), (std::vector<float>{1, -1, 3}));
  ASSERT_OK_AND_MOVE(c, arith::clip(f32({-2, 0.5f, 9}, {3}), f32({0}, {}), f32({1}, {}), G));
  EXPECT_EQ(read_as<float>(c), (std::vector<float>{0, 0.5f, 1}));
  ASSERT_OK_AND_MOVE(n, arith::negative(i32({3, -4}, {2}), G));
  EXPECT_EQ(read_as<int32_t>(n), (std::vector<int32_t>{-3, 4}));
}

TEST(OpsElementwise, UnaryFunctions) {
  // Values on both sides of the kernels' switch points (0.4 for tanh), tiny and saturating ones;
  // 19 values cover a full SIMD block and a tail.
  std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.75f, 3.0f, 1e-3f, -1e-6f, 0.39f, 0.41f, -0.4f, 20.0f, -20.0f,
                          -90.0f, 5.5f, 1.25f, -3.5f, 0.1f, 8.0f, -0.05f};
  Array a = f32(x, {int32_t(x.size())});
  struct Case {
    const char* name;
    Result<Array> (*fn)(const Array&, Device);
    float (*ref)(float);
  };
  const Case cases[] = {
      {"exp", arith::exp, [](float v) { return std::exp(v); }},
      {"sigmoid", arith::sigmoid, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
      {"tanh", activation::tanh, [](float v) { return std::tanh(v); }},
      {"silu", activation::silu, [](float v) { return v / (1.0f + std::exp(-v)); }},
      {"gelu", activation::gelu, [](float v) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); }},
      {"gelu_tanh", activation::gelu_tanh,
       [](float v) { return 0.5f * v * (1.0f + std::tanh(v * (0.7978846f + 0.0356774f * v * v))); }},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_MOVE(out, c.fn(a, G));
    std::vector<float> want;
    for (float v : x) want.push_back(c.ref(v));
    auto got = read_as<float>(out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)  // relative error
      EXPECT_NEAR(got[i], want[i], 2e-6f * std::max(1e-30f, std::fabs(want[i])) + 1e-37f) << c.name << " x=" << x[i];
  }
  ASSERT_OK_AND_MOVE(sq, arith::sqrt(f32({4, 2.25f}, {2}), G));
  EXPECT_EQ(read_as<float>(sq), (std::vector<float>{2, 1.5f}));
  ASSERT_OK_AND_MOVE(lp, arith::log1p(f32({0, 1e-8f}, {2}), G));
  EXPECT_FLOAT_EQ(read_as<float>(lp)[1], 1e-8f);
  ASSERT_OK_AND_MOVE(cs, shape::cos(f32({0, 3.14159265f}, {2})));
  expect_close(read_as<float>(cs), {1, -1}, 1e-6f);
  ASSERT_OK_AND_MOVE(sn, shape::sin(f32({0, 1.5707963f}, {2})));
  expect_close(read_as<float>(sn), {0, 1}, 1e-6f);
}

TEST(OpsTypes, PromotionAndRounding) {
  Array b = floats({1, 2}, {2}, Dtype::Bf16);
  Array h = floats({1, 2}, {2}, Dtype::F16);
  struct Case {
    const Array* a;
    const Array* b;
    Dtype want;
  };
  Array s = arith::scalar_f32(0.5f);
  Array i = i32({1, 2}, {2});
  Array u = u32({1, 2}, {2});
  const Case cases[] = {
      {&b, &b, Dtype::Bf16}, {&b, &s, Dtype::F32}, {&h, &b, Dtype::F32}, {&h, &h, Dtype::F16},
      {&i, &b, Dtype::Bf16}, {&i, &h, Dtype::F16}, {&u, &u, Dtype::U32}, {&i, &i, Dtype::I32},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_MOVE(out, arith::add(*c.a, *c.b, G));
    EXPECT_EQ(out.dtype(), c.want) << dtype_debug_name(c.a->dtype()) << "+" << dtype_debug_name(c.b->dtype());
  }
  // Round to nearest even: 1 + 2^-8 lies halfway between bf16 neighbours 1 and 1 + 2^-7 and
  // rounds to the even one (1); 1 + 3*2^-8 rounds up to 1 + 2^-6.
  ASSERT_OK_AND_MOVE(r, f32({1.00390625f, 1.01171875f, 3.0f}, {3}).astype(Dtype::Bf16, G));
  EXPECT_EQ(read_as<uint16_t>(r), (std::vector<uint16_t>{0x3f80, 0x3f82, 0x4040}));
  ASSERT_OK_AND_MOVE(hf, f32({1.00048828125f, 65504.0f, 1e-7f}, {3}).astype(Dtype::F16, G));
  EXPECT_EQ(read_as<uint16_t>(hf), (std::vector<uint16_t>{0x3c00, 0x7bff, 0x0002}));
  ASSERT_OK_AND_MOVE(ti, f32({2.7f, -2.7f}, {2}).astype(Dtype::I32, G));
  EXPECT_EQ(read_as<int32_t>(ti), (std::vector<int32_t>{2, -2}));
}

TEST(OpsShape, LayoutOperations) {
  Array m = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  ASSERT_OK_AND_MOVE(r, m.reshape({3, -1}, G));
  EXPECT_EQ(r.shape(), (std::vector<int32_t>{3, 2}));
  EXPECT_FALSE(m.reshape({4, 2}, G).ok());
  ASSERT_OK_AND_MOVE(e, arith::expand_dims(m, -1, G));
  EXPECT_EQ(e.shape(), (std::vector<int32_t>{2, 3, 1}));
  ASSERT_OK_AND_MOVE(cat, arith::concatenate({&m, &m}, 1, G));
  EXPECT_EQ(read_as<float>(cat), (std::vector<float>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  ASSERT_OK_AND_MOVE(tr, shape::tril(f32(std::vector<float>(9, 1), {3, 3}), 0, G));
  EXPECT_EQ(read_as<float>(tr), (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  ASSERT_OK_AND_MOVE(tr1, shape::tril(f32(std::vector<float>(6, 1), {2, 3}), -1, G));
  EXPECT_EQ(read_as<float>(tr1), (std::vector<float>{0, 0, 0, 1, 0, 0}));
  // Padding is with zeros in the input's own type.
  ASSERT_OK_AND_MOVE(p, shape::pad(floats({1, 2}, {1, 2}, Dtype::Bf16), {1}, {1}, {2}, G));
  EXPECT_EQ(p.dtype(), Dtype::Bf16);
  EXPECT_EQ(read_f32(p), (std::vector<float>{0, 1, 2, 0, 0}));
  ASSERT_OK_AND_MOVE(z, arith::zeros({2, 2}, Dtype::I32, G));
  EXPECT_EQ(read_as<int32_t>(z), (std::vector<int32_t>{0, 0, 0, 0}));
  ASSERT_OK_AND_MOVE(tk, m.take(i32({2, 0}, {2}), 1, G));
  EXPECT_EQ(read_as<float>(tk), (std::vector<float>{3, 1, 6, 4}));
  ASSERT_OK_AND_MOVE(rows, m.take(i32({1, 1, 0}, {3}), 0, G));
  EXPECT_EQ(rows.shape(), (std::vector<int32_t>{3, 3}));
  EXPECT_FALSE(m.take(i32({5}, {1}), 0, G).ok());
}

// Many small parts are copied side by side: contiguous parts, strided views, an empty part and
// a part of another type must each land at its own place, along the first axis and an inner one.
TEST(OpsShape, ConcatenatesManyPartsOfEveryLayout) {
  std::vector<Array> parts;
  std::vector<float> want_rows;  // axis 0: the parts' rows one after another
  for (int i = 0; i < 24; ++i) {
    const float base = 10.0f * i;
    Array m = f32({base, base + 1, base + 2, base + 3, base + 4, base + 5}, {2, 3});
    if (i % 5 == 1) {
      // Every other row of a [4, 3] block: a strided view.
      Array tall = f32({base, base + 1, base + 2, -1, -1, -1, base + 3, base + 4, base + 5, -1, -1, -1}, {4, 3});
      ASSERT_OK_AND_MOVE(view, tall.slice({0, 0}, {4, 3}, {2, 1}, G));
      parts.push_back(std::move(view));
    } else if (i % 5 == 2) {
      // A transposed [3, 2] block: a view with swapped strides.
      ASSERT_OK_AND_MOVE(t, f32({base, base + 3, base + 1, base + 4, base + 2, base + 5}, {3, 2}).transpose({1, 0}, G));
      parts.push_back(std::move(t));
    } else if (i % 5 == 3) {
      parts.push_back(floats({base, base + 1, base + 2, base + 3, base + 4, base + 5}, {2, 3}, Dtype::Bf16));
    } else {
      parts.push_back(std::move(m));
    }
    for (int k = 0; k < 6; ++k) want_rows.push_back(base + k);
  }
  ASSERT_OK_AND_MOVE(empty, arith::zeros({0, 3}, Dtype::F32, G));
  parts.push_back(std::move(empty));
  std::vector<const Array*> pieces;
  for (const Array& p : parts) pieces.push_back(&p);
  ASSERT_OK_AND_MOVE(rows, arith::concatenate(pieces, 0, G));
  EXPECT_EQ(rows.dtype(), Dtype::F32);
  EXPECT_EQ(rows.shape(), (std::vector<int32_t>{48, 3}));
  EXPECT_EQ(read_as<float>(rows), want_rows);

  // Along the inner axis each output row takes three values from every part.
  pieces.pop_back();
  ASSERT_OK_AND_MOVE(cols, arith::concatenate(pieces, 1, G));
  EXPECT_EQ(cols.shape(), (std::vector<int32_t>{2, 72}));
  std::vector<float> want_cols;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 24; ++i)
      for (int k = 0; k < 3; ++k) want_cols.push_back(10.0f * i + 3 * r + k);
  EXPECT_EQ(read_as<float>(cols), want_cols);
}

TEST(OpsReduce, SumsMaximaAndOrders) {
  Array m = f32({3, 1, 2, -1, 5, 5}, {2, 3});
  ASSERT_OK_AND_MOVE(s0, arith::sum_axis(m, 0, G));
  EXPECT_EQ(read_as<float>(s0), (std::vector<float>{2, 6, 7}));
  ASSERT_OK_AND_MOVE(s1, arith::sum_axis_keepdims(m, -1, G));
  EXPECT_EQ(s1.shape(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(read_as<float>(s1), (std::vector<float>{6, 9}));
  ASSERT_OK_AND_MOVE(mx, arith::max_axis(m, G));
  EXPECT_EQ(read_as<float>(mx), (std::vector<float>{3, 5}));
  ASSERT_OK_AND_MOVE(am, arith::argmax(m, -1, G));
  EXPECT_EQ(am.dtype(), Dtype::U32);
  EXPECT_EQ(read_as<uint32_t>(am), (std::vector<uint32_t>{0, 1}));  // first of equal maxima
  ASSERT_OK_AND_MOVE(as, arith::argsort(m, G));
  EXPECT_EQ(read_as<uint32_t>(as), (std::vector<uint32_t>{1, 2, 0, 0, 1, 2}));
  Array v = f32({5, 1, 4, 2, 3}, {5});
  ASSERT_OK_AND_MOVE(ap, arith::argpartition(v, -2, G));
  auto idx = read_as<uint32_t>(ap);
  EXPECT_EQ(idx[3], 2u);  // the 4th smallest (value 4) in its place, the largest after it
  EXPECT_EQ(idx[4], 0u);
  ASSERT_OK_AND_MOVE(ta, arith::take_along_axis(m, u32({2, 2, 0, 1}, {2, 2}), G));
  EXPECT_EQ(read_as<float>(ta), (std::vector<float>{2, 2, -1, 5}));
  ASSERT_OK_AND_MOVE(sm, activation::softmax(f32({0, std::log(3.0f), -INFINITY}, {3}), G));
  expect_close(read_as<float>(sm), {0.25f, 0.75f, 0.0f}, 1e-6f);
  ASSERT_OK_AND_MOVE(smp, activation::softmax_precise(floats({1, 1}, {2}, Dtype::Bf16), G));
  EXPECT_EQ(smp.dtype(), Dtype::Bf16);
  EXPECT_EQ(read_f32(smp), (std::vector<float>{0.5f, 0.5f}));
  ASSERT_OK_AND_MOVE(bs, arith::sum_axis(make<uint8_t>({1, 1, 1}, {3}, Dtype::U8), 0, G));
  EXPECT_EQ(bs.dtype(), Dtype::I32);
}

TEST(OpsConv, SmallKnownResults) {
  // conv1d: input [1, 4, 1] = 1 2 3 4, kernel [1, 2, 1] = (1, -1): x[t] - x[t+1].
  ASSERT_OK_AND_MOVE(c1, shape::conv1d(f32({1, 2, 3, 4}, {1, 4, 1}), f32({1, -1}, {1, 2, 1}), 1, 0, 1, 1, G));
  EXPECT_EQ(c1.shape(), (std::vector<int32_t>{1, 3, 1}));
  EXPECT_EQ(read_as<float>(c1), (std::vector<float>{-1, -1, -1}));
  // Padding 1, stride 2: windows (0,1), (2,3), (4,0).
  ASSERT_OK_AND_MOVE(c1p, shape::conv1d(f32({1, 2, 3, 4}, {1, 4, 1}), f32({1, 10}, {1, 2, 1}), 2, 1, 1, 1, G));
  EXPECT_EQ(read_as<float>(c1p), (std::vector<float>{10, 32, 4}));
  // Depthwise: two channels, each its own kernel.
  ASSERT_OK_AND_MOVE(dw, shape::conv1d(f32({1, 10, 2, 20, 3, 30}, {1, 3, 2}), f32({1, 1, 0, 1}, {2, 2, 1}), 1, 0, 1,
                                       2, G));
  EXPECT_EQ(read_as<float>(dw), (std::vector<float>{3, 20, 5, 30}));
  // conv2d with stride 2: a 4x4 ramp summed over 2x2 windows.
  std::vector<float> img(16);
  for (int i = 0; i < 16; ++i) img[i] = float(i);
  ASSERT_OK_AND_MOVE(c2, shape::conv2d(f32(img, {1, 4, 4, 1}), f32({1, 1, 1, 1}, {1, 2, 2, 1}), G));
  EXPECT_EQ(c2.shape(), (std::vector<int32_t>{1, 2, 2, 1}));
  EXPECT_EQ(read_as<float>(c2), (std::vector<float>{10, 18, 42, 50}));
  // Transposed conv1d, stride 2: each input spreads its kernel (1, 2) over two outputs.
  ASSERT_OK_AND_MOVE(ct, shape::conv_transpose1d(f32({1, 3}, {1, 2, 1}), f32({1, 2}, {1, 2, 1}), 2, 0, 1, 0, 1, G));
  EXPECT_EQ(read_as<float>(ct), (std::vector<float>{1, 2, 3, 6}));
}

TEST(OpsMatmul, SmallProductsAndErrors) {
  Array a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  Array b = f32({1, 0, 0, 1, 1, 1}, {3, 2});
  ASSERT_OK_AND_MOVE(c, matmul::matmul(a, b, G));
  EXPECT_EQ(read_as<float>(c), (std::vector<float>{4, 5, 10, 11}));
  ASSERT_OK_AND_MOVE(bt, b.transpose({1, 0}, G));
  ASSERT_OK_AND_MOVE(bb, matmul::matmul(bt, a.transpose({1, 0}, G).value(), G));
  EXPECT_EQ(read_as<float>(bb), (std::vector<float>{4, 10, 5, 11}));
  auto bad = matmul::matmul(a, a, G);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("matmul: [matmul] Last dimension of first input with shape (2,3)"));
}

TEST(OpsFast, HandComputedFusedOperations) {
  // rms_norm of (3, 4): mean square 12.5.
  Array x = f32({3, 4}, {1, 2});
  Array w = f32({1, 2}, {2});
  ASSERT_OK_AND_MOVE(n, fast_ops::rms_norm(x, &w, 0.0f, G));
  float inv = 1.0f / std::sqrt(12.5f);
  expect_close(read_as<float>(n), {3 * inv, 8 * inv}, 1e-6f);
  ASSERT_OK_AND_MOVE(n2, fast_ops::rms_norm(x, nullptr, 0.0f, G));
  expect_close(read_as<float>(n2), {3 * inv, 4 * inv}, 1e-6f);
  // rope at position 1 with base 1 (every frequency 1): rotate (x0, x2) and (x1, x3) by 1 rad;
  // dims 4 of 6 leaves the last two entries alone.
  Array r = f32({1, 0, 0, 1, 7, 8}, {1, 1, 1, 6});
  ASSERT_OK_AND_MOVE(ro, fast_ops::rope(r, 4, 1, 1.0f, G));
  float c = std::cos(1.0f), s = std::sin(1.0f);
  expect_close(read_as<float>(ro), {c, -s, s, c, 7, 8}, 1e-6f);
  // An infinite frequency leaves its pair unrotated.
  ASSERT_OK_AND_MOVE(rf, fast_ops::rope_with_freqs(r, 4, 1, f32({1.0f, INFINITY}, {2}), G));
  expect_close(read_as<float>(rf), {c, 0, s, 1, 7, 8}, 1e-6f);
  // Attention of one query over two keys with scores 0 and log 3: weights 1/4 and 3/4.
  Array q = f32({1, 0}, {1, 1, 1, 2});
  Array k = f32({0, 0, std::log(3.0f), 0}, {1, 1, 2, 2});
  Array v = f32({4, 0, 0, 8}, {1, 1, 2, 2});
  ASSERT_OK_AND_MOVE(o, fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, 1.0f, G));
  expect_close(read_as<float>(o), {1, 6}, 1e-5f);
  // An additive mask of -inf on the second key leaves only the first.
  Array mask = f32({0, -INFINITY}, {1, 1, 1, 2});
  ASSERT_OK_AND_MOVE(om, fast_ops::scaled_dot_product_attention(q, k, v, "array", &mask, 1.0f, G));
  expect_close(read_as<float>(om), {4, 0}, 1e-6f);
  auto bad = fast_ops::scaled_dot_product_attention(q, k, v, "sliding", nullptr, 1.0f, G);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("scaled_dot_product_attention: ")) << bad.error().text();
}

// The fused SwiGLU gives, bit for bit, what multiply(silu(gate), up) gives: in each float type,
// with mixed types, over strided views, and over more than one block of elements.
TEST(OpsFast, SwigluMatchesTheSeparateOperations) {
  const std::pair<Dtype, Dtype> types[] = {{Dtype::Bf16, Dtype::Bf16}, {Dtype::F16, Dtype::F16},
                                           {Dtype::F32, Dtype::F32}, {Dtype::Bf16, Dtype::F32}};
  for (auto [gt, ut] : types) {
    Array both = f32(random_floats(2 * 3 * 1500, 21, -8.0f, 8.0f), {3, 3000});
    ASSERT_OK_AND_MOVE(g32, both.slice({0, 0}, {3, 1500}, {1, 1}, G));
    ASSERT_OK_AND_MOVE(u32, both.slice({0, 1500}, {3, 3000}, {1, 1}, G));
    ASSERT_OK_AND_MOVE(gate, g32.astype(gt, G));
    ASSERT_OK_AND_MOVE(up, u32.astype(ut, G));
    ASSERT_OK_AND_MOVE(act, activation::silu(gate, G));
    ASSERT_OK_AND_MOVE(want, arith::multiply(act, up, G));
    ASSERT_OK_AND_MOVE(got, fast_ops::swiglu(gate, up, G));
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.to_bytes().value(), want.to_bytes().value()) << dtype_debug_name(gt) << " x " << dtype_debug_name(ut);
  }
  // A decode step's gate and up: the two halves of one bf16 row, read in place.
  ASSERT_OK_AND_MOVE(row32, f32(random_floats(2 * 1003, 22, -90.0f, 90.0f), {1, 1, 2006}).astype(Dtype::Bf16, G));
  ASSERT_OK_AND_MOVE(row_gate, row32.slice({0, 0, 0}, {1, 1, 1003}, {1, 1, 1}, G));
  ASSERT_OK_AND_MOVE(row_up, row32.slice({0, 0, 1003}, {1, 1, 2006}, {1, 1, 1}, G));
  ASSERT_OK_AND_MOVE(row_act, activation::silu(row_gate, G));
  ASSERT_OK_AND_MOVE(row_want, arith::multiply(row_act, row_up, G));
  ASSERT_OK_AND_MOVE(row_got, fast_ops::swiglu(row_gate, row_up, G));
  EXPECT_EQ(row_got.to_bytes().value(), row_want.to_bytes().value()) << "halves of one row";
  // The same halves taken by the runtime from the whole row, and from rows of a strided view.
  ASSERT_OK_AND_MOVE(halves_got, fast_ops::swiglu_halves(row32, G));
  EXPECT_EQ(halves_got.shape(), row_want.shape());
  EXPECT_EQ(halves_got.to_bytes().value(), row_want.to_bytes().value()) << "swiglu_halves of one row";
  ASSERT_OK_AND_MOVE(wide, f32(random_floats(3 * 10, 23, -8.0f, 8.0f), {3, 10}).astype(Dtype::F16, G));
  ASSERT_OK_AND_MOVE(rows, wide.slice({0, 1}, {3, 9}, {1, 1}, G));
  ASSERT_OK_AND_MOVE(rows_gate, rows.slice({0, 0}, {3, 4}, {1, 1}, G));
  ASSERT_OK_AND_MOVE(rows_up, rows.slice({0, 4}, {3, 8}, {1, 1}, G));
  ASSERT_OK_AND_MOVE(rows_want, fast_ops::swiglu(rows_gate, rows_up, G));
  ASSERT_OK_AND_MOVE(rows_got, fast_ops::swiglu_halves(rows, G));
  EXPECT_EQ(rows_got.to_bytes().value(), rows_want.to_bytes().value()) << "swiglu_halves of a strided view";
  auto odd = fast_ops::swiglu_halves(f32({1, 2, 3}, {3}), G);
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().text().find("two halves"), std::string::npos) << odd.error().text();
  auto bad = fast_ops::swiglu(f32({1, 2}, {2}), f32({1, 2, 3}, {3}), G);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("must have one shape"), std::string::npos) << bad.error().text();
}

// gelu_tanh(gate) * up in gate's type gives, bit for bit, the tanh form's separate operations,
// the product and the conversion back: per type pair, values that reach both tanh branches
// and infinities, rows of more than one block, a strided view.
TEST(OpsFast, GegluMatchesTheSeparateOperations) {
  struct Case {
    Dtype gate, up;
    int32_t rows, width;
    float range;
  };
  const Case cases[] = {{Dtype::Bf16, Dtype::Bf16, 1, 6912, 6.0f}, {Dtype::Bf16, Dtype::Bf16, 3, 1500, 0.5f},
                        {Dtype::F16, Dtype::F16, 2, 1029, 12.0f},  {Dtype::F32, Dtype::F32, 3, 2051, 6.0f},
                        {Dtype::Bf16, Dtype::F32, 2, 37, 6.0f},    {Dtype::F16, Dtype::Bf16, 1, 5, 300.0f}};
  for (const auto& c : cases) {
    Array both = f32(random_floats(size_t(c.rows) * 2 * c.width, 24, -c.range, c.range), {c.rows, 2 * c.width});
    ASSERT_OK_AND_MOVE(g32, both.slice({0, 0}, {c.rows, c.width}, {1, 1}, G));
    ASSERT_OK_AND_MOVE(u32, both.slice({0, c.width}, {c.rows, 2 * c.width}, {1, 1}, G));
    ASSERT_OK_AND_MOVE(gate, g32.astype(c.gate, G));
    ASSERT_OK_AND_MOVE(up, u32.astype(c.up, G));
    ASSERT_OK_AND_MOVE(act, activation::gelu_tanh(gate, G));
    ASSERT_OK_AND_MOVE(product, arith::multiply(act, up, G));
    ASSERT_OK_AND_MOVE(want, product.astype(c.gate, G));
    ASSERT_OK_AND_MOVE(got, fast_ops::geglu(gate, up, G));
    EXPECT_EQ(got.dtype(), c.gate);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.to_bytes().value(), want.to_bytes().value())
        << dtype_debug_name(c.gate) << " x " << dtype_debug_name(c.up) << " width " << c.width;
  }
  // f32 rows of their own: every intermediate rounding shows in an f32 result, where a
  // half-precision one can hide it.
  Array gate = f32(random_floats(4099, 25, -6.0f, 6.0f), {1, 4099});
  Array up = f32(random_floats(4099, 26, -6.0f, 6.0f), {1, 4099});
  ASSERT_OK_AND_MOVE(act, activation::gelu_tanh(gate, G));
  ASSERT_OK_AND_MOVE(want, arith::multiply(act, up, G));
  ASSERT_OK_AND_MOVE(got, fast_ops::geglu(gate, up, G));
  EXPECT_EQ(got.to_bytes().value(), want.to_bytes().value()) << "f32 rows";
  auto bad = fast_ops::geglu(f32({1, 2}, {2}), f32({1, 2, 3}, {3}), G);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("must have one shape"), std::string::npos) << bad.error().text();
}

// tanh(x / cap) * cap gives, bit for bit, the separate divide, tanh and multiply: a cap of
// another type widens the result, one of x's type rounds every step; values past both tanh
// branches, rows of more than one block.
TEST(OpsFast, SoftcapMatchesTheSeparateOperations) {
  struct Case {
    Dtype x, cap;
    int32_t width;
    float range;
  };
  const Case cases[] = {{Dtype::Bf16, Dtype::F32, 5000, 90.0f}, {Dtype::Bf16, Dtype::Bf16, 3001, 90.0f},
                        {Dtype::F16, Dtype::F16, 37, 40.0f},    {Dtype::F32, Dtype::F32, 2051, 90.0f},
                        {Dtype::F16, Dtype::Bf16, 1029, 5.0f}};
  for (const auto& c : cases) {
    ASSERT_OK_AND_MOVE(x, f32(random_floats(size_t(c.width), 25, -c.range, c.range), {1, 1, c.width}).astype(c.x, G));
    ASSERT_OK_AND_MOVE(cap, arith::scalar_f32(30.0f).astype(c.cap, G));
    ASSERT_OK_AND_MOVE(scaled, arith::divide(x, cap, G));
    ASSERT_OK_AND_MOVE(squashed, activation::tanh(scaled, G));
    ASSERT_OK_AND_MOVE(want, arith::multiply(squashed, cap, G));
    ASSERT_OK_AND_MOVE(got, fast_ops::softcap(x, cap, G));
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.to_bytes().value(), want.to_bytes().value())
        << dtype_debug_name(c.x) << " cap " << dtype_debug_name(c.cap) << " width " << c.width;
  }
  auto not_scalar = fast_ops::softcap(f32({1, 2}, {2}), f32({1, 2}, {2}), G);
  ASSERT_FALSE(not_scalar.ok());
  EXPECT_NE(not_scalar.error().text().find("must be a scalar"), std::string::npos) << not_scalar.error().text();
}

// The fused norm and rotation of attention heads gives, bit for bit, what rms_norm, the
// heads-first transpose and rope give: per float type, with and without a weight, with a base or
// a frequency table, over part of the head, at several positions, from a strided view.
TEST(OpsFast, RmsNormRopeMatchesTheSeparateOperations) {
  struct Case {
    Dtype dtype;
    bool weighted;
    bool with_freqs;
    int32_t length, heads, d, dims, offset;  // dims < d rotates part of each head
  };
  const Case cases[] = {{Dtype::Bf16, true, false, 1, 16, 128, 128, 517}, {Dtype::Bf16, true, true, 5, 4, 64, 32, 3},
                        {Dtype::F32, false, false, 3, 2, 32, 32, 0},      {Dtype::F16, true, false, 2, 3, 32, 16, 9},
                        {Dtype::Bf16, true, true, 1, 2, 256, 64, 4096}};
  for (const auto& c : cases) {
    const int32_t d = c.d;
    // Heads cut out of a wider row, as a stacked projection's output holds them.
    Array wide = floats(random_floats(size_t(2) * c.length * (c.heads + 1) * d, 31, -3.0f, 3.0f),
                        {2, c.length, (c.heads + 1) * d}, c.dtype);
    ASSERT_OK_AND_MOVE(cut, wide.slice({0, 0, d}, {2, c.length, (c.heads + 1) * d}, {1, 1, 1}, G));
    ASSERT_OK_AND_MOVE(x, cut.reshape({2, c.length, c.heads, d}, G));
    Array w = floats(random_floats(size_t(d), 32, 0.5f, 1.5f), {d}, c.dtype);
    std::vector<float> inverse(size_t(c.dims / 2));
    for (size_t i = 0; i < inverse.size(); ++i) inverse[i] = i % 5 == 4 ? INFINITY : 3.0f + float(i * i);
    Array freqs = f32(inverse, {c.dims / 2});
    const Array* wp = c.weighted ? &w : nullptr;
    ASSERT_OK_AND_MOVE(normed, fast_ops::rms_norm(x, wp, 1e-6f, G));
    ASSERT_OK_AND_MOVE(heads_first, normed.transpose({0, 2, 1, 3}, G));
    auto want = c.with_freqs ? fast_ops::rope_with_freqs(heads_first, c.dims, c.offset, freqs, G)
                             : fast_ops::rope(heads_first, c.dims, c.offset, 10000.0f, G);
    auto got = c.with_freqs ? fast_ops::rms_norm_rope_with_freqs(x, wp, 1e-6f, c.dims, c.offset, freqs, G)
                            : fast_ops::rms_norm_rope(x, wp, 1e-6f, c.dims, c.offset, 10000.0f, G);
    ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error().text() : got.error().text());
    EXPECT_EQ(got->shape(), want->shape());
    EXPECT_EQ(got->dtype(), want->dtype());
    EXPECT_EQ(got->to_bytes().value(), want->to_bytes().value())
        << dtype_debug_name(c.dtype) << " L=" << c.length << " heads=" << c.heads << " dims=" << c.dims;
  }
  Array x = f32(random_floats(2 * 8, 33), {1, 2, 8});
  auto odd = fast_ops::rms_norm_rope(x.reshape({1, 1, 2, 8}, G).value(), nullptr, 1e-6f, 7, 0, 1e4f, G);
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().text().find("dims must be a positive even number"), std::string::npos) << odd.error().text();
  auto flat = fast_ops::rms_norm_rope(x.reshape({2, 8}, G).value(), nullptr, 1e-6f, 8, 0, 1e4f, G);
  ASSERT_FALSE(flat.ok());
  EXPECT_NE(flat.error().text().find("at least 3 dimensions"), std::string::npos) << flat.error().text();
}

// A rotation's result does not depend on which rotations ran before it on the thread: the
// layers of a step alternate between frequency sets (more sets here than the runtime keeps
// tables for), at the positions of one step and then of the next.
TEST(OpsFast, RopeKeepsItsBitsWhateverRanBefore) {
  Array x = floats(random_floats(size_t(5) * 2 * 64, 41, -2.0f, 2.0f), {1, 2, 5, 64}, Dtype::Bf16);
  std::vector<float> inverse(16);
  for (size_t i = 0; i < inverse.size(); ++i) inverse[i] = 2.0f + float(i * i);
  Array freqs = f32(inverse, {16});
  // (base, dims) per set; base 0 takes the frequency table.
  const std::pair<float, int> sets[] = {{10000.0f, 64}, {1e6f, 32}, {0.0f, 32}, {500.0f, 64}, {10000.0f, 16}};
  const int offsets[] = {3, 8};
  auto run = [&](size_t set, int offset) {
    const auto [base, dims] = sets[set];
    auto r = base == 0.0f ? fast_ops::rope_with_freqs(x, dims, offset, freqs, G) : fast_ops::rope(x, dims, offset, base, G);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->to_bytes().value() : std::vector<uint8_t>{};
  };
  std::vector<uint8_t> first[std::size(sets)][std::size(offsets)];
  for (size_t s = 0; s < std::size(sets); ++s)
    for (size_t o = 0; o < std::size(offsets); ++o) first[s][o] = run(s, offsets[o]);
  for (size_t o = 0; o < std::size(offsets); ++o)
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < std::size(sets); ++k) {
        const size_t s = pass == 0 ? k : std::size(sets) - 1 - k;
        EXPECT_EQ(run(s, offsets[o]), first[s][o]) << "set " << s << " offset " << offsets[o] << " pass " << pass;
      }
}

// The fused residual add and norm gives, bit for bit, what add and rms_norm give: per float type
// pair and weight type, with and without a weight, one row or many, from a strided view, rows
// of whole 16-entry blocks and rows with a rest (the squares' sum keeps its order of additions).
TEST(OpsFast, AddRmsNormMatchesTheSeparateOperations) {
  struct Case {
    Dtype a, b;
    bool weighted;
    int32_t rows, width;
    Dtype weight = Dtype::Bf16;
  };
  const Case cases[] = {{Dtype::Bf16, Dtype::Bf16, true, 1, 1024},
                        {Dtype::Bf16, Dtype::Bf16, false, 7, 96},
                        {Dtype::F32, Dtype::Bf16, true, 3, 40},
                        {Dtype::F16, Dtype::F16, true, 2, 64},
                        {Dtype::Bf16, Dtype::Bf16, true, 1, 1000},
                        {Dtype::Bf16, Dtype::Bf16, true, 2, 2051, Dtype::F32},
                        {Dtype::F32, Dtype::F32, true, 64, 1029, Dtype::F32},
                        {Dtype::F16, Dtype::Bf16, true, 1, 37, Dtype::F16},
                        {Dtype::Bf16, Dtype::Bf16, true, 3, 7, Dtype::F16},
                        {Dtype::F16, Dtype::F16, false, 1, 4096}};
  for (const auto& c : cases) {
    Array a = floats(random_floats(size_t(c.rows) * c.width, 41, -20.0f, 20.0f), {1, c.rows, c.width}, c.a);
    Array wide = floats(random_floats(size_t(c.rows) * 2 * c.width, 42, -5.0f, 5.0f), {1, c.rows, 2 * c.width}, c.b);
    ASSERT_OK_AND_MOVE(b, wide.slice({0, 0, c.width}, {1, c.rows, 2 * c.width}, {1, 1, 1}, G));
    Array w = floats(random_floats(size_t(c.width), 43, 0.5f, 1.5f), {c.width}, c.weight);
    const Array* wp = c.weighted ? &w : nullptr;
    ASSERT_OK_AND_MOVE(sum, arith::add(a, b, G));
    ASSERT_OK_AND_MOVE(normed, fast_ops::rms_norm(sum, wp, 1e-6f, G));
    auto got = fast_ops::add_rms_norm(a, b, wp, 1e-6f, G);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->first.dtype(), sum.dtype());
    EXPECT_EQ(got->second.dtype(), normed.dtype());
    EXPECT_EQ(got->first.to_bytes().value(), sum.to_bytes().value())
        << "sum " << dtype_debug_name(c.a) << " width " << c.width;
    EXPECT_EQ(got->second.to_bytes().value(), normed.to_bytes().value())
        << "norm " << dtype_debug_name(c.a) << " width " << c.width;
  }
  auto bad = fast_ops::add_rms_norm(f32({1, 2}, {2}), f32({1, 2, 3}, {3}), nullptr, 1e-6f, G);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("add_rms_norm: ")) << bad.error().text();
  EXPECT_NE(bad.error().text().find("must have one shape"), std::string::npos) << bad.error().text();
}

TEST(OpsEmpty, ZeroSizedArraysFlowThrough) {
  ASSERT_OK_AND_MOVE(e, arith::zeros({0, 3}, Dtype::F32, G));
  ASSERT_OK_AND_MOVE(sum, arith::add(e, f32({1, 2, 3}, {3}), G));
  EXPECT_EQ(sum.shape(), (std::vector<int32_t>{0, 3}));
  EXPECT_TRUE(sum.to_bytes()->empty());
  ASSERT_OK_AND_MOVE(s0, arith::sum_axis(e, 0, G));
  EXPECT_EQ(read_as<float>(s0), (std::vector<float>{0, 0, 0}));
  ASSERT_OK_AND_MOVE(mm, matmul::matmul(e, f32({1, 2, 3, 4, 5, 6}, {3, 2}), G));
  EXPECT_EQ(mm.shape(), (std::vector<int32_t>{0, 2}));
  Array m = f32({1, 2, 3, 4}, {2, 2});
  ASSERT_OK_AND_MOVE(k0, arith::zeros({2, 0}, Dtype::F32, G));
  ASSERT_OK_AND_MOVE(z, matmul::matmul(k0, arith::zeros({0, 3}, Dtype::F32, G).value(), G));
  EXPECT_EQ(read_as<float>(z), std::vector<float>(6, 0.0f));  // empty inner dimension sums to zero
  ASSERT_OK_AND_MOVE(cat, arith::concatenate({&m, &k0}, 1, G));
  EXPECT_EQ(read_as<float>(cat), (std::vector<float>{1, 2, 3, 4}));
  ASSERT_OK_AND_MOVE(sm, activation::softmax(k0, G));
  EXPECT_EQ(sm.shape(), (std::vector<int32_t>{2, 0}));
  ASSERT_OK_AND_MOVE(sl, m.slice({0, 5}, {2, 9}, {1, 1}, G));  // past the end: empty
  EXPECT_EQ(sl.shape(), (std::vector<int32_t>{2, 0}));
}

TEST(OpsIndexing, SlicesAndGathersAtTheEdges) {
  Array v = f32({0, 1, 2, 3, 4, 5}, {6});
  ASSERT_OK_AND_MOVE(rev, v.slice({4}, {0}, {-2}, G));
  EXPECT_EQ(read_as<float>(rev), (std::vector<float>{4, 2}));
  ASSERT_OK_AND_MOVE(neg, v.take(i32({-1, 0}, {2}), 0, G));
  EXPECT_EQ(read_as<float>(neg), (std::vector<float>{5, 0}));
  ASSERT_OK_AND_MOVE(tail, v.slice({-2}, {100}, {1}, G));
  EXPECT_EQ(read_as<float>(tail), (std::vector<float>{4, 5}));
  // A mixed-type concatenation promotes.
  Array b = floats({7}, {1}, Dtype::Bf16);
  ASSERT_OK_AND_MOVE(cat, arith::concatenate({&b, &v}, 0, G));
  EXPECT_EQ(cat.dtype(), Dtype::F32);
  EXPECT_EQ(cat.shape(), std::vector<int32_t>{7});
  // Two-axis padding.
  ASSERT_OK_AND_MOVE(p, shape::pad(f32({1}, {1, 1}), {0, 1}, {1, 0}, {0, 2}, G));
  EXPECT_EQ(p.shape(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(read_as<float>(p), (std::vector<float>{0, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(arith::broadcast_to(v, {4, 5}, G).ok());
  EXPECT_FALSE(arith::expand_dims(v, 3, G).ok());
  ASSERT_OK_AND_MOVE(e, arith::expand_dims(v, -2, G));
  EXPECT_EQ(e.shape(), (std::vector<int32_t>{1, 6}));
}

}  // namespace
}  // namespace tessel::mlx
