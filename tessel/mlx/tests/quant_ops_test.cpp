// Quantized operations: round trips, products against dequantize-then-multiply references over
// tables of modes and shapes, gathered products against per-matrix loops, and agreement with
// the host dequantizers and the test model-folder quantizer.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_util.h"
#include "tessel/cpu-runtime/tcr.h"
#include "tessel/mlx/ops.h"
#include "tessel/quant/affine.h"
#include "tessel/quant/mxfp.h"
#include "testkit/affine_quant.h"

namespace tessel::mlx {
namespace {

using namespace testing;
using ops::matmul::dequantize;
using ops::matmul::gather_qmm;
using ops::matmul::quantize;
using ops::matmul::quantized_matmul;

// A packed matrix with its parameters, made by quantize (affine) or from random bytes (mx).
struct Packed {
  // Codes are packed into U32 words along the last axis, while scales hold one entry per group of
  // columns. A 256-column row at 4 bits in groups of 32 has 32 words and 8 scales.
  Array w, scales;
  // Engaged for affine and empty for the mx and nvfp4 modes; dequantized() picks its path by this,
  // not by the mode string.
  std::optional<Array> biases;
  std::string mode;
  int32_t group, bits;
  // Points into this object, so the Packed must outlive the call it is passed to. Null tells the
  // operations that the format has no biases.
  const Array* b() const { return biases ? &*biases : nullptr; }
};

// `group` is the number of consecutive columns sharing one scale, `bits` the width of one code.
struct Format {
  std::string mode;
  int32_t group, bits;
};

// Prints bits before group, the reverse of the field order: {"affine", 64, 3} reads affine/3/64.
std::string label(const Format& f) { return f.mode + "/" + std::to_string(f.bits) + "/" + std::to_string(f.group); }

// rows x cols values of the format; leading batch axes in `batch`.
Packed make_packed(const Format& f, std::vector<int32_t> batch, int32_t rows, int32_t cols, uint32_t seed) {
  // `cols` must be a multiple of the group, and cols * bits a multiple of 32, because the
  // divisions below truncate. 256 columns at 5 bits make exactly 40 words per row.
  std::vector<int32_t> shape = batch;
  shape.insert(shape.end(), {rows, cols});
  size_t count = 1;
  for (int32_t d : shape) count *= size_t(d);
  if (f.mode == "affine") {
    // Input in bf16 gives scales and biases in bf16 as well, since quantize keeps the dtype of its
    // input for them.
    Array w = floats(random_floats(count, seed), shape, Dtype::Bf16);
    auto q = quantize(w, f.group, f.bits, Device::Cpu);
    EXPECT_TRUE(q.ok()) << q.error().display();
    return Packed{std::move(q->codes), std::move(q->scales), std::move(q->biases), f.mode, f.group, f.bits};
  }
  std::mt19937 gen(seed);
  // Multiplies before dividing, as bits / 32 alone would be zero. 4 x 256 codes of 4 bits need
  // 1024 * 4 / 32 = 128 words.
  std::vector<uint32_t> words(count * size_t(f.bits) / 32);
  for (auto& w : words) w = gen();
  // The mask drops the sign bit, so 0x7F and 0xFF are both replaced. A NaN would never compare
  // equal to itself and would fail the exact vector comparison with the host dequantizer.
  if (f.mode == "mxfp8") {
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    for (size_t i = 0; i < words.size() * 4; ++i)
      if ((bytes[i] & 0x7F) == 0x7F) bytes[i] = 0x3F;  // no NaN elements
  }
  std::vector<uint8_t> scale_bytes(count / size_t(f.group));
  // The remainders bound the scale bytes: 0x28 to 0x47 for nvfp4, 122 to 129 for the others. A
  // narrow range keeps the weights' magnitudes close together, which matters because the product
  // tolerance is widened by the largest weight.
  for (auto& s : scale_bytes) s = f.mode == "nvfp4" ? uint8_t(0x28 + gen() % 0x20) : uint8_t(122 + gen() % 8);
  std::vector<int32_t> wshape = batch, sshape = batch;
  // The two last axes count different things: words for the codes, groups for the scales. 64
  // columns of mxfp4 give 8 words but 2 scales.
  wshape.insert(wshape.end(), {rows, cols * f.bits / 32});
  sshape.insert(sshape.end(), {rows, cols / f.group});
  return Packed{u32(words, wshape), make(scale_bytes, sshape, Dtype::U8), std::nullopt, f.mode, f.group, f.bits};
}

// The packed matrix's values in f32 (affine parameters widened first, so nothing is rounded).
std::vector<float> dequantized(const Packed& p) {
  if (p.biases) {
    auto s = p.scales.astype(Dtype::F32, Device::Cpu);
    auto b = p.biases->astype(Dtype::F32, Device::Cpu);
    EXPECT_TRUE(s.ok() && b.ok());
    // The result takes the dtype of the scales, so the widened parameters are what make this
    // output f32.
    auto d = dequantize(p.w, *s, &*b, p.group, p.bits, p.mode, Device::Cpu);
    EXPECT_TRUE(d.ok()) << d.error().display();
    return read_f32(*d);
  }
  // Nothing to widen here: the scales are bytes, and the products of these formats fit bf16
  // without rounding.
  auto d = dequantize(p.w, p.scales, nullptr, p.group, p.bits, p.mode, Device::Cpu);
  EXPECT_TRUE(d.ok()) << d.error().display();
  return read_f32(*d);
}

// Covers the six affine widths that the round trip test uses, and the three group sizes. At 3, 5
// and 6 bits some codes straddle two words. Tests that walk this table need column counts
// divisible by 128, the largest group.
const Format kFormats[] = {
    {"affine", 32, 2}, {"affine", 64, 3}, {"affine", 128, 4}, {"affine", 32, 5}, {"affine", 64, 6},
    {"affine", 64, 8}, {"affine", 64, 4}, {"mxfp4", 32, 4},   {"mxfp8", 32, 8},  {"nvfp4", 16, 4},
};

TEST(Quantize, RoundTripWithinTheFormatsError) {
  for (Dtype dtype : {Dtype::F32, Dtype::Bf16}) {
    for (int32_t bits : {2, 3, 4, 5, 6, 8}) {
      for (int32_t group : {32, 64, 128}) {
        const int32_t rows = 3, cols = 256;
        std::vector<float> values = quantized_like(random_floats(rows * cols, bits * 131 + group, -2.0f, 1.0f), dtype);
        Array w = floats(values, {rows, cols}, dtype);
        ASSERT_OK_AND_MOVE(q, quantize(w, group, bits, Device::Cpu));
        // Fatal on purpose: the biases are dereferenced below, which needs an engaged optional.
        ASSERT_TRUE(q.biases.has_value());
        EXPECT_EQ(q.codes.shape(), (std::vector<int32_t>{rows, cols * bits / 32}));
        EXPECT_EQ(q.codes.dtype(), Dtype::U32);
        EXPECT_EQ(q.scales.shape(), (std::vector<int32_t>{rows, cols / group}));
        EXPECT_EQ(q.scales.dtype(), dtype);
        ASSERT_OK_AND_MOVE(back, dequantize(q.codes, q.scales, &*q.biases, group, bits, "affine", Device::Cpu));
        EXPECT_EQ(back.dtype(), dtype);
        std::vector<float> got = read_f32(back), scales = read_f32(q.scales);
        for (int32_t r = 0; r < rows; ++r)
          for (int32_t c = 0; c < cols; ++c) {
            // Finds the scale of the group holding column c. With groups of 64 a row has 4 scales,
            // so row 2, column 130 uses entry 2 * 4 + 130 / 64 = 10. The absolute value keeps the
            // tolerance positive whatever the sign of the scale.
            float step = std::fabs(scales[r * (cols / group) + c / group]);
            // Half a step inside the covered range; the edge of larger magnitude is fitted
            // exactly, which can leave the other edge up to a step and a third outside it. Plus
            // the rounding of scale, bias and result when they are bf16.
            float tol = 1.34f * step + (dtype == Dtype::Bf16 ? 0.02f : 1e-6f);
            ASSERT_NEAR(got[r * cols + c], values[r * cols + c], tol)
                << dtype_debug_name(dtype) << " bits " << bits << " group " << group << " at " << r << "," << c;
          }
      }
    }
  }
}

// Runs in f32 and compares codes, scales and biases with plain equality, so a change in rounding
// or in the order of arithmetic in either quantizer shows up here.
TEST(Quantize, AgreesBitForBitWithTestkitQuantizer) {
  for (int32_t bits : {2, 3, 4, 5, 6, 8}) {
    for (int32_t group : {32, 64, 128}) {
      const size_t rows = 2, cols = 384;
      std::vector<float> values = random_floats(rows * cols, bits * 7 + group, -0.3f, 0.8f);
      // Plants an exact zero in the first group of the first row, whichever group size is in use.
      values[5] = 0.0f;
      auto want = testkit::quantize_affine(values, rows, cols, uint32_t(bits), uint32_t(group));
      ASSERT_OK_AND_MOVE(q, quantize(f32(values, {int32_t(rows), int32_t(cols)}), group, bits, Device::Cpu));
      EXPECT_EQ(read_as<uint32_t>(q.codes), want.packed) << bits << "/" << group;
      EXPECT_EQ(read_as<float>(q.scales), want.scales) << bits << "/" << group;
      EXPECT_EQ(read_as<float>(*q.biases), want.biases) << bits << "/" << group;
    }
  }
}

TEST(Dequantize, AgreesWithHostDequantizers) {
  for (const Format& f : kFormats) {
    const int32_t rows = 4, cols = 256;
    Packed p = make_packed(f, {}, rows, cols, 11);
    std::vector<float> got = dequantized(p);
    // The host dequantizers take raw bytes, so codes and scales are read back as stored, without
    // conversion. Affine scales and biases are therefore handed over as bf16 bytes.
    auto packed = read_as<uint8_t>(p.w);
    if (f.mode == "affine") {
      auto want = quant::affine::dequant_vec(rows, cols, uint32_t(f.group), uint8_t(f.bits),
                                             quant::affine::CodeStorage::U32Le, packed, read_as<uint8_t>(p.scales),
                                             read_as<uint8_t>(*p.biases));
      ASSERT_TRUE(want.ok()) << want.error().display();
      EXPECT_EQ(got, *want) << label(f);
    } else {
      // Any mode other than the two named falls through to nvfp4, so a new non-affine entry in
      // kFormats needs its own branch here.
      auto family = f.mode == "mxfp4"   ? quant::mxfp::MxFamily::mxfp4()
                    : f.mode == "mxfp8" ? quant::mxfp::MxFamily::mxfp8()
                                        : quant::mxfp::MxFamily::nvfp4(true);
      auto want = quant::mxfp::dequant_vec(rows, cols, family, packed, read_as<uint8_t>(p.scales));
      ASSERT_TRUE(want.ok()) << want.error().display();
      EXPECT_EQ(got, *want) << label(f);  // every product of these formats is exact in bf16
    }
  }
}

// Reference product in double from the values as stored.
std::vector<float> reference(const std::vector<float>& x, const std::vector<float>& w, int32_t M, int32_t K,
                             int32_t N, bool transpose) {
  std::vector<float> y(size_t(M) * N);
  for (int32_t m = 0; m < M; ++m)
    for (int32_t n = 0; n < N; ++n) {
      // The product of two floats is exact in double, so the reference's error comes almost wholly
      // from the final cast. With `transpose` the weights are laid out [N, K] and row n is walked;
      // otherwise they are [K, N] and column n is walked.
      double s = 0.0;
      for (int32_t k = 0; k < K; ++k) s += double(x[m * K + k]) * (transpose ? w[n * K + k] : w[k * N + n]);
      y[m * N + n] = float(s);
    }
  return y;
}

TEST(QuantizedMatmul, MatchesDequantizeThenMatmul) {
  struct Shape3 {
    int32_t M, K, N;
  };
  const Shape3 shapes[] = {{1, 256, 128}, {3, 128, 256}, {5, 384, 128}, {40, 256, 384}};
  uint32_t seed = 100;
  for (const Format& f : kFormats) {
    for (const Shape3& s : shapes) {
      for (bool transpose : {true, false}) {
        for (Dtype xt : {Dtype::F32, Dtype::Bf16}) {
          // Gives each combination its own data. The seed depends on loop order, so adding a
          // format or shape changes the data of the cases after it.
          ++seed;
          // Groups run along the stored columns, so the flag decides which axis is quantized. For
          // M, K, N = 3, 128, 256 the packed matrix is 256 x 128 transposed and 128 x 256
          // otherwise.
          int32_t rows = transpose ? s.N : s.K, cols = transpose ? s.K : s.N;
          Packed p = make_packed(f, {}, rows, cols, seed);
          std::vector<float> wv = dequantized(p);
          std::vector<float> xv = quantized_like(random_floats(size_t(s.M) * s.K, seed + 7), xt);
          Array x = floats(xv, {s.M, s.K}, xt);
          auto y = quantized_matmul(x, p.w, p.scales, p.b(), p.group, p.bits, p.mode, transpose, Device::Gpu);
          ASSERT_TRUE(y.ok()) << y.error().display();
          EXPECT_EQ(y->shape(), (std::vector<int32_t>{s.M, s.N}));
          EXPECT_EQ(y->dtype(), xt);
          std::vector<float> want = reference(xv, wv, s.M, s.K, s.N, transpose);
          // Sums of K products: tolerance grows with the magnitude of the terms.
          float mag = 0.0f;
          for (float v : wv) mag = std::max(mag, std::fabs(v));
          // Rounding errors of K terms tend to grow like sqrt(K). For K = 256 and weights no
          // larger than 1 this gives 3.2e-4 in f32 and 0.16 in bf16. The floor of 1 stops small
          // weights from shrinking the tolerance.
          float tol = (xt == Dtype::F32 ? 2e-5f : 1e-2f) * std::sqrt(float(s.K)) * std::max(1.0f, mag);
          expect_close(read_f32(*y), want, tol,
                       label(f) + (transpose ? " T " : " N ") + std::to_string(s.M) + "x" + std::to_string(s.K) +
                           "x" + std::to_string(s.N) + " " + std::string(dtype_debug_name(xt)));
        }
      }
    }
  }
}

// Many 16-bit rows (a prompt) go through the packed product in their own type; that must give
// the bits of the same rows as f32, the f32 product, rounded to the rows' type afterwards. The
// prefill kernels that trade those bits for speed (integer and bf16 dot products) are held off.
TEST(QuantizedMatmul, SixteenBitPromptRowsGiveTheRoundedF32Product) {
  // Switches both kernels off on construction and hands the setters' returned values back on
  // destruction. A failed ASSERT returns from the test early, and the destructor still restores
  // the settings for later tests.
  struct FloatProductsOnly {
    bool int8 = tcr::set_int8_prefill(false), bf16 = tcr::set_bf16_prefill(false);
    ~FloatProductsOnly() {
      tcr::set_int8_prefill(int8);
      tcr::set_bf16_prefill(bf16);
    }
  } float_products;
  struct Case {
    Format format;
    Dtype xt;
    int32_t M, K, N;
  };
  // K is the packed column count and must divide by the group; N counts packed rows and is free,
  // hence 200 and 48.
  const Case cases[] = {{{"affine", 64, 4}, Dtype::Bf16, 40, 256, 384},
                        {{"affine", 32, 8}, Dtype::F16, 100, 128, 200},
                        {{"affine", 128, 4}, Dtype::Bf16, 13, 512, 48}};
  uint32_t seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(label(c.format) + " " + std::string(dtype_debug_name(c.xt)) + " M " + std::to_string(c.M));
    Packed p = make_packed(c.format, {}, c.N, c.K, ++seed);
    Array x = floats(random_floats(size_t(c.M) * c.K, ++seed), {c.M, c.K}, c.xt);
    // Widening to f32 is exact, so both products start from the same values and can differ just in
    // how they compute and round.
    ASSERT_OK_AND_MOVE(x32, x.astype(Dtype::F32, Device::Gpu));
    auto y = quantized_matmul(x, p.w, p.scales, p.b(), p.group, p.bits, p.mode, true, Device::Gpu);
    auto y32 = quantized_matmul(x32, p.w, p.scales, p.b(), p.group, p.bits, p.mode, true, Device::Gpu);
    ASSERT_TRUE(y.ok() && y32.ok());
    ASSERT_EQ(y->dtype(), c.xt);
    ASSERT_OK_AND_MOVE(rounded, y32->astype(c.xt, Device::Gpu));
    // Exact equality rather than a tolerance: reading both back as f32 loses nothing, so a single
    // differing bit in a finite value fails.
    EXPECT_EQ(read_f32(*y), read_f32(rounded));
  }
}

TEST(QuantizedMatmul, BatchedWeightsAndVectorInput) {
  Format f{"affine", 64, 4};
  Packed p = make_packed(f, {2}, 32, 128, 5);  // two [32, 128] matrices
  std::vector<float> wv = dequantized(p);
  std::vector<float> xv = random_floats(2 * 3 * 128, 6);
  ASSERT_OK_AND_MOVE(y, quantized_matmul(f32(xv, {2, 3, 128}), p.w, p.scales, p.b(), 64, 4, "affine", true,
                                         Device::Cpu));
  EXPECT_EQ(y.shape(), (std::vector<int32_t>{2, 3, 32}));
  std::vector<float> got = read_f32(y);
  for (int b = 0; b < 2; ++b) {
    // Strides per batch: 3 * 128 = 384 inputs, 32 * 128 = 4096 weights and 3 * 32 = 96 outputs.
    // Matrix b must meet batch b of x alone, so each slice is checked against its own reference.
    std::vector<float> xb(xv.begin() + b * 384, xv.begin() + (b + 1) * 384);
    std::vector<float> wb(wv.begin() + b * 4096, wv.begin() + (b + 1) * 4096);
    expect_close(std::vector<float>(got.begin() + b * 96, got.begin() + (b + 1) * 96), reference(xb, wb, 3, 128, 32, true),
                 1e-4f, "batch " + std::to_string(b));
  }
  Packed one = make_packed(f, {}, 32, 128, 8);
  ASSERT_OK_AND_MOVE(v, quantized_matmul(f32(std::vector<float>(xv.begin(), xv.begin() + 128), {128}), one.w,
                                         one.scales, one.b(), 64, 4, "affine", true, Device::Cpu));
  // A one-axis x counts as a single row, and that row axis is dropped again from the result.
  EXPECT_EQ(v.shape(), (std::vector<int32_t>{32}));
  std::vector<float> one_w = dequantized(one);
  expect_close(read_f32(v), reference(std::vector<float>(xv.begin(), xv.begin() + 128), one_w, 1, 128, 32, true),
               1e-4f, "vector");
  // Leading axes of x against one matrix: every row of x is one row of the product.
  ASSERT_OK_AND_MOVE(rows, quantized_matmul(f32(xv, {2, 3, 128}), one.w, one.scales, one.b(), 64, 4, "affine", true,
                                            Device::Cpu));
  EXPECT_EQ(rows.shape(), (std::vector<int32_t>{2, 3, 32}));
  // The 2 x 3 leading axes flatten to 6 rows for the reference, because one matrix serves them
  // all.
  expect_close(read_f32(rows), reference(xv, one_w, 6, 128, 32, true), 1e-4f, "rows");
}

TEST(GatherQmm, MatchesPerExpertLoops) {
  const int32_t E = 4, K = 128, N = 64, topk = 2;
  for (const Format& f : {Format{"affine", 64, 4}, Format{"affine", 32, 3}, Format{"mxfp4", 32, 4}}) {
    for (int32_t tokens : {1, 3, 40}) {
      Packed p = make_packed(f, {E}, N, K, uint32_t(tokens));
      std::vector<float> wv = dequantized(p);
      std::vector<float> xv = random_floats(size_t(tokens) * K, 3);
      std::mt19937 gen(uint32_t(tokens) * 17);
      std::vector<int32_t> idx(size_t(tokens) * topk);
      // Drawn independently, so a token may name the same expert twice, and some experts may go
      // unused.
      for (auto& i : idx) i = int32_t(gen() % E);
      // x [tokens, 1, 1, K] against indices [tokens, topk]: one [1, N] product per pair.
      auto y = gather_qmm(f32(xv, {tokens, 1, 1, K}), p.w, p.scales, p.b(), i32(idx, {tokens, topk}), p.group,
                          p.bits, p.mode, false, Device::Gpu);
      ASSERT_TRUE(y.ok()) << y.error().display();
      // The leading axes [tokens, 1] of x broadcast against the [tokens, topk] indices, followed
      // by the [1, N] of each product.
      EXPECT_EQ(y->shape(), (std::vector<int32_t>{tokens, topk, 1, N}));
      std::vector<float> got = read_f32(*y);
      for (int32_t t = 0; t < tokens; ++t)
        for (int32_t j = 0; j < topk; ++j) {
          int32_t e = idx[t * topk + j];
          std::vector<float> xt(xv.begin() + t * K, xv.begin() + (t + 1) * K);
          // Expert e occupies N * K = 8192 consecutive values, so expert 2 starts at 16384.
          std::vector<float> we(wv.begin() + size_t(e) * N * K, wv.begin() + size_t(e + 1) * N * K);
          // Outputs are ordered by token, then by pick: token 1, pick 1 starts at (1 * 2 + 1) * 64
          // = 192.
          size_t at = (size_t(t) * topk + j) * N;
          expect_close(std::vector<float>(got.begin() + at, got.begin() + at + N), reference(xt, we, 1, K, N, true),
                       1e-4f, label(f) + " token " + std::to_string(t));
        }
    }
  }
}

TEST(QuantizedOps, RefuseWhatTheFormatCannotHold) {
  // 64 columns fill one group of 64, so the width of 7 bits is what gets refused.
  Array w = f32(random_floats(64, 1), {1, 64});
  auto bad_bits = quantize(w, 64, 7, Device::Cpu);
  ASSERT_FALSE(bad_bits.ok());
  EXPECT_NE(bad_bits.error().display().find("quantize: [quantize] The requested number of bits 7"), std::string::npos)
      << bad_bits.error().display();
  Packed mx = make_packed(Format{"mxfp4", 32, 4}, {}, 4, 64, 2);
  // Shaped like the scales, 4 rows by 64 / 32 = 2 groups, so the refusal is about biases being
  // present and not about their shape.
  Array stray = f32(std::vector<float>(8, 0.0f), {4, 2});
  auto with_biases = dequantize(mx.w, mx.scales, &stray, 32, 4, "mxfp4", Device::Cpu);
  ASSERT_FALSE(with_biases.ok());
  EXPECT_NE(with_biases.error().display().find("Biases are not supported"), std::string::npos);
  // The matrix was packed in groups of 32; asking for 64 contradicts both the mode and the two
  // scales per row. Just the failure is checked, so the wording of this error is free to change.
  auto wrong_group = quantized_matmul(f32(random_floats(64, 3), {1, 64}), mx.w, mx.scales, nullptr, 64, 4, "mxfp4",
                                      true, Device::Cpu);
  EXPECT_FALSE(wrong_group.ok());
}

}  // namespace
}  // namespace tessel::mlx
