// The codec decoder's blocks against plain loops over host vectors, and a whole tiny codec.

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tessel/audio/tts_codec.h"
#include "tessel/mlx/ops.h"
#include "tessel/audio/tts_test_support/tts_checkpoint.h"
#include "testkit/all_close.h"
#include "testkit/temp_dir.h"

namespace tessel::audio::tts {
namespace {

namespace ts = tts_test_support;
constexpr Device kDevice = Device::Gpu;

using Vec = std::vector<float>;

// The cast to F32 comes first, so four bytes per element holds whatever type the block returned.
std::vector<float> floats_of(const Array& a) {
  auto f = a.astype(mlx::Dtype::F32, Device::Cpu);
  auto bytes = f->to_bytes();
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// The extents of shape must multiply to v.size(), since the byte span is built from the vector
// alone.
Array f32(const Vec& v, std::vector<int32_t> shape) {
  return *Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::F32);
}

// Equal seeds give equal leading values, so the tests count their seeds up to keep inputs and
// weights unrelated.
Vec random(size_t n, uint32_t seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  Vec v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

void expect_near(const Vec& got, const Vec& want, float tolerance) {
  // A fatal assertion in a helper only leaves the helper; the calling test goes on after a
  // mismatch.
  ASSERT_TRUE(testkit::all_close(got, want, {.absolute = tolerance}));
}

// x [T, Cin] (channels last), w [Cout, K, Cin / groups]: the zero-padded convolution, then the
// causal trim, then the bias.
Vec ref_causal_conv(const Vec& x, int T, int cin, const Vec& w, int cout, int k, int pad, int dil, int groups,
                    const Vec& bias) {
  // Frames the dilated kernel reaches across: 7 taps at dilation 9 span 55. With T = 70 and
  // padding 54 the untrimmed length is 70 + 108 - 55 + 1 = 124, and the trim brings it back to 70.
  const int span = dil * (k - 1) + 1;
  int out_len = T + 2 * pad - span + 1;
  const int cig = cin / groups, cog = cout / groups;
  Vec y(size_t(std::max(out_len, 0) * cout), 0.0f);
  for (int t = 0; t < out_len; ++t)
    for (int co = 0; co < cout; ++co) {
      // An output channel reads only its own group's inputs. With 4 inputs, 6 outputs and 2
      // groups, outputs 3 to 5 belong to group 1 and read inputs 2 and 3.
      const int g = co / cog;
      // Summing in double keeps the reference's own rounding well below the tolerance of the
      // comparison.
      double acc = 0;
      for (int kk = 0; kk < k; ++kk) {
        const int l = t + kk * dil - pad;
        // Skipping taps outside the input is the zero padding.
        if (l < 0 || l >= T) continue;
        for (int ci = 0; ci < cig; ++ci) acc += double(x[size_t(l * cin + g * cig + ci)]) * w[size_t((co * k + kk) * cig + ci)];
      }
      y[size_t(t * cout + co)] = float(acc);
    }
  // Dropping the last pad frames makes the result causal, but only if a frame would remain. For T
  // = 1, kernel 7 and padding 3 the length is 1, and 1 - 3 leaves nothing, so that frame is kept.
  if (pad > 0 && out_len - pad >= 1) {
    out_len -= pad;
    y.resize(size_t(out_len * cout));
  }
  for (int t = 0; t < out_len; ++t)
    for (int co = 0; co < cout && !bias.empty(); ++co) y[size_t(t * cout + co)] += bias[size_t(co)];
  return y;
}

// w [Cout, K, Cin]: every input frame spreads its kernel from t * stride; the last K - stride
// frames are dropped.
Vec ref_conv_t(const Vec& x, int T, int cin, const Vec& w, int cout, int k, int stride, const Vec& bias) {
  // With T = 5, stride 2 and kernel 4 the full length is 12; dropping kernel - stride = 2 frames
  // below leaves 10, which is T * stride.
  const int full = (T - 1) * stride + k;
  Vec y(size_t(full * cout), 0.0f);
  for (int t = 0; t < T; ++t)
    for (int kk = 0; kk < k; ++kk)
      for (int co = 0; co < cout; ++co) {
        double acc = 0;
        for (int ci = 0; ci < cin; ++ci) acc += double(x[size_t(t * cin + ci)]) * w[size_t((co * k + kk) * cin + ci)];
        // Adds rather than assigns, because neighbouring input frames overlap wherever the kernel
        // is longer than the stride.
        y[size_t((t * stride + kk) * cout + co)] += float(acc);
      }
  y.resize(size_t((full - (k - stride)) * cout));
  // Channels are last, so i % cout is the channel. The bias is read without a check for emptiness:
  // callers with none must pass zeros.
  for (size_t i = 0; i < y.size(); ++i) y[i] += bias[i % size_t(cout)];
  return y;
}

// alpha and beta are stored as logarithms and go through exp, so zeros mean a frequency and a
// divisor of 1. The modulo picks the channel, as x is channels last.
Vec ref_snake(const Vec& x, int c, const Vec& alpha, const Vec& beta) {
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float a = std::exp(alpha[i % size_t(c)]), b = std::exp(beta[i % size_t(c)]);
    const float s = std::sin(a * x[i]);
    y[i] = x[i] + s * s / (b + 1e-9f);
  }
  return y;
}

// y = x W^T + b over rows of x [T, in].
Vec ref_linear(const Vec& x, int T, int in, const Vec& w, int out, const Vec& b) {
  Vec y(size_t(T * out));
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = b.empty() ? 0.0 : b[size_t(o)];
      for (int i = 0; i < in; ++i) acc += double(x[size_t(t * in + i)]) * w[size_t(o * in + i)];
      y[size_t(t * out + o)] = float(acc);
    }
  return y;
}

CodecConv1d conv(const Vec& w, int cout, int k, int cig, int pad, int dil, int groups, const Vec& bias) {
  CodecConv1d c;
  c.weight = f32(w, {cout, k, cig});
  // An empty vector leaves the layer's bias unset instead of giving it an array of no elements.
  if (!bias.empty()) c.bias = f32(bias, {cout});
  c.padding = pad;
  c.dilation = dil;
  c.groups = groups;
  return c;
}

TEST(CodecBlocksTest, CausalConvolutionsMatchThePlainLoopWithTheirTrim) {
  struct Case {
    const char* name;
    int T, cin, cout, k, pad, dil, groups;
    bool bias;
  };
  const Case cases[] = {
      {"padding 0 neither pads nor trims", 9, 4, 3, 1, 0, 1, 1, true},
      {"kernel 3, causal padding 2", 10, 4, 6, 3, 2, 1, 1, false},
      {"kernel 7, dilation 9, padding 54", 70, 3, 3, 7, 54, 9, 1, true},
      {"kernel 7, dilation 3, shorter than the span", 5, 3, 3, 7, 18, 3, 1, true},
      {"depthwise kernel 7", 12, 5, 5, 7, 6, 1, 5, true},
      {"two groups", 8, 4, 6, 3, 2, 1, 2, false},
      {"trimmed to nothing stays untrimmed", 1, 2, 2, 7, 3, 1, 1, false},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec x = random(size_t(c.T * c.cin), seed++);
    // The weight's last extent is cin / groups, so cin must be divisible by groups for this count
    // to be exact.
    const Vec w = random(size_t(c.cout * c.k * c.cin / c.groups), seed++);
    const Vec b = c.bias ? random(size_t(c.cout), seed++) : Vec{};
    const CodecConv1d layer = conv(w, c.cout, c.k, c.cin / c.groups, c.pad, c.dil, c.groups, b);
    auto y = layer.forward(f32(x, {1, c.T, c.cin}), kDevice);
    ASSERT_TRUE(y.ok()) << y.error().display();
    const Vec want = ref_causal_conv(x, c.T, c.cin, w, c.cout, c.k, c.pad, c.dil, c.groups, b);
    // The expected length comes from the reference, so the untrimmed case is held to its own
    // length and not to T.
    EXPECT_EQ(y->shape(), (std::vector<int32_t>{1, int32_t(want.size()) / c.cout, c.cout}));
    expect_near(floats_of(*y), want, 1e-4f);
  }
  // The causal case keeps the length: output frame t sees nothing after input frame t.
  const CodecConv1d causal = conv(Vec(3, 1.0f), 1, 3, 1, 2, 1, 1, {});
  // Before the trim the response is 0, 0, 1, 1, 1, 0, 0. Cutting two frames from the end leaves
  // the impulse at frame 2; cutting them from the start would give 1, 1, 1, 0, 0 and show the
  // future leaking in.
  auto impulse = causal.forward(f32({0, 0, 1, 0, 0}, {1, 5, 1}), kDevice);
  ASSERT_TRUE(impulse.ok());
  EXPECT_EQ(floats_of(*impulse), (Vec{0, 0, 1, 1, 1}));
}

TEST(CodecBlocksTest, TransposedConvolutionsAreStrideTimesLonger) {
  struct Case {
    int kernel, stride, T, cin, cout;
  };
  const Case cases[] = {{4, 2, 5, 3, 4}, {16, 8, 3, 4, 2}, {10, 5, 2, 2, 3}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE("kernel " + std::to_string(c.kernel) + " stride " + std::to_string(c.stride));
    const Vec x = random(size_t(c.T * c.cin), seed++);
    const Vec w = random(size_t(c.cout * c.kernel * c.cin), seed++);
    const Vec b = random(size_t(c.cout), seed++);
    CodecConvT1d layer;
    layer.weight = f32(w, {c.cout, c.kernel, c.cin});
    layer.bias = f32(b, {c.cout});
    layer.stride = c.stride;
    // This trim is what makes the length exact: for kernel 10, stride 5 and T = 2, the full 15
    // frames less 5 are 10.
    layer.trim = c.kernel - c.stride;
    auto y = layer.forward(f32(x, {1, c.T, c.cin}), kDevice);
    ASSERT_TRUE(y.ok()) << y.error().display();
    EXPECT_EQ(y->shape(), (std::vector<int32_t>{1, c.T * c.stride, c.cout}));
    expect_near(floats_of(*y), ref_conv_t(x, c.T, c.cin, w, c.cout, c.kernel, c.stride, b), 1e-4f);
  }
}

TEST(CodecBlocksTest, SnakeBetaAddsTheScaledSquaredSine) {
  const Vec x = {-3.0f, -0.5f, 0.0f, 0.25f, 1.0f, 2.5f};
  // Zero parameters give exp(0) = 1 twice, so the expected value reduces to x + sin(x)^2 and needs
  // no parameter handling.
  SnakeBeta zero{f32({0, 0}, {2}), f32({0, 0}, {2})};
  auto y = zero.forward(f32(x, {1, 3, 2}), kDevice);
  ASSERT_TRUE(y.ok());
  Vec want(x.size());
  for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] + std::sin(x[i]) * std::sin(x[i]) / (1.0f + 1e-9f);
  expect_near(floats_of(*y), want, 1e-6f);

  // The two channels differ in both parameters, and alpha differs from beta, so mixing up channels
  // or swapping the pair changes the result.
  const Vec alpha = {0.3f, -0.7f}, beta = {-0.2f, 0.9f};
  SnakeBeta scaled{f32(alpha, {2}), f32(beta, {2})};
  auto z = scaled.forward(f32(x, {1, 3, 2}), kDevice);
  ASSERT_TRUE(z.ok());
  expect_near(floats_of(*z), ref_snake(x, 2, alpha, beta), 1e-5f);
}

TEST(CodecBlocksTest, ConvNeXtNormalisesEachFrameAndAddsTheScaledBranch) {
  const int T = 9, C = 4;
  const Vec x = random(size_t(T * C), 60);
  const Vec dw = random(size_t(C * 7), 61), dwb = random(size_t(C), 62);
  const Vec nw = random(size_t(C), 63), nb = random(size_t(C), 64);
  const Vec w1 = random(size_t(4 * C * C), 65), b1 = random(size_t(4 * C), 66);
  const Vec w2 = random(size_t(C * 4 * C), 67), b2 = random(size_t(C), 68);
  const Vec gamma = random(size_t(C), 69);
  ConvNeXt block;
  // Padding 6 is kernel - 1 at dilation 1, which keeps the length, and C groups of one channel
  // make the convolution depthwise.
  block.dwconv = conv(dw, C, 7, 1, 6, 1, C, dwb);
  block.norm_weight = f32(nw, {C});
  block.norm_bias = f32(nb, {C});
  block.norm_eps = 1e-6f;
  block.pwconv1_weight = f32(w1, {4 * C, C});
  block.pwconv1_bias = f32(b1, {4 * C});
  block.pwconv2_weight = f32(w2, {C, 4 * C});
  block.pwconv2_bias = f32(b2, {C});
  block.gamma = f32(gamma, {C});
  auto y = block.forward(f32(x, {1, T, C}), kDevice);
  ASSERT_TRUE(y.ok()) << y.error().display();

  Vec h = ref_causal_conv(x, T, C, dw, C, 7, 6, 1, C, dwb);
  // The statistics run over the channels of one frame, not over time. The variance divides by C,
  // not C - 1, and the epsilon sits inside the root, matching norm_eps above.
  for (int t = 0; t < T; ++t) {
    double mean = 0, var = 0;
    for (int c = 0; c < C; ++c) mean += h[size_t(t * C + c)];
    mean /= C;
    for (int c = 0; c < C; ++c) var += (h[size_t(t * C + c)] - mean) * (h[size_t(t * C + c)] - mean);
    var /= C;
    for (int c = 0; c < C; ++c)
      h[size_t(t * C + c)] = float((h[size_t(t * C + c)] - mean) / std::sqrt(var + 1e-6) * nw[size_t(c)] + nb[size_t(c)]);
  }
  Vec u = ref_linear(h, T, C, w1, 4 * C, b1);
  // This is the exact GELU through erf; the tanh approximation would differ by more than the
  // tolerance for some inputs.
  for (float& v : u) v = float(v * 0.5 * (1.0 + std::erf(v / std::sqrt(2.0))));
  Vec o = ref_linear(u, T, 4 * C, w2, C, b2);
  Vec want(x.size());
  // The residual is the block's input before the depthwise convolution, and gamma scales the
  // branch per channel.
  for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] + gamma[i % C] * o[i];
  expect_near(floats_of(*y), want, 1e-4f);
}

TEST(CodecBlocksTest, ADecoderGroupUpsamplesThenAddsEachResidualUnit) {
  struct Case {
    const char* name;
    int T, cin, cout, stride, k;
    bool up_bias;
    float weight_scale;  // keeps the sums near unit size, where 1e-4 is a few float roundings
  };
  // The wide case takes the runtime's blocked products (32 or more output columns).
  const Case cases[] = {{"narrow", 3, 4, 2, 3, 6, false, 0.5f}, {"wide, upsampling bias", 20, 48, 32, 3, 6, true, 0.05f}};
  uint32_t seed = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int T = c.T, cin = c.cin, cout = c.cout, stride = c.stride, k = c.k;
    const Vec x = random(size_t(T * cin), seed++);
    // The small scale keeps the exponentials of these parameters near 1, so neither the sine's
    // frequency nor the divisor becomes extreme.
    const Vec sa = random(size_t(cin), seed++, 0.2f), sb = random(size_t(cin), seed++, 0.2f);
    const Vec wt = random(size_t(cout * k * cin), seed++, c.weight_scale);
    // ref_conv_t needs a bias for every channel, so the case without one passes zeros here while
    // the layer's own bias stays unset below.
    const Vec wb = c.up_bias ? random(size_t(cout), seed++) : Vec(size_t(cout), 0.0f);
    const Vec a1 = random(size_t(cout), seed++, 0.2f), b1 = random(size_t(cout), seed++, 0.2f);
    const Vec a2 = random(size_t(cout), seed++, 0.2f), b2 = random(size_t(cout), seed++, 0.2f);
    const Vec c1 = random(size_t(cout * 7 * cout), seed++, c.weight_scale), c1b = random(size_t(cout), seed++);
    const Vec c2 = random(size_t(cout * cout), seed++, c.weight_scale), c2b = random(size_t(cout), seed++);
    DecoderGroup group;
    group.snake = SnakeBeta{f32(sa, {cin}), f32(sb, {cin})};
    group.upsample.weight = f32(wt, {cout, k, cin});
    if (c.up_bias) group.upsample.bias = f32(wb, {cout});
    group.upsample.stride = stride;
    group.upsample.trim = k - stride;
    ResBlock unit;
    unit.act1 = SnakeBeta{f32(a1, {cout}), f32(b1, {cout})};
    // Padding 18 is (7 - 1) * 3, the causal amount for a kernel of 7 at dilation 3, so the unit
    // keeps the length its residual sum needs.
    unit.conv1 = conv(c1, cout, 7, cout, 6 * 3, 3, 1, c1b);
    unit.act2 = SnakeBeta{f32(a2, {cout}), f32(b2, {cout})};
    unit.conv2 = conv(c2, cout, 1, cout, 0, 1, 1, c2b);
    group.res_blocks.push_back(std::move(unit));
    auto y = group.forward(f32(x, {1, T, cin}), kDevice);
    ASSERT_TRUE(y.ok()) << y.error().display();

    // The activation comes before the upsampling, and therefore has cin channels while the unit's
    // activations have cout.
    const Vec up = ref_conv_t(ref_snake(x, cin, sa, sb), T, cin, wt, cout, k, stride, wb);
    const int L = T * stride;
    Vec r = ref_causal_conv(ref_snake(up, cout, a1, b1), L, cout, c1, cout, 7, 18, 3, 1, c1b);
    r = ref_causal_conv(ref_snake(r, cout, a2, b2), L, cout, c2, cout, 1, 0, 1, 1, c2b);
    Vec want(up.size());
    // The skip path carries the upsampled signal, not x, whose length and channel count differ.
    for (size_t i = 0; i < up.size(); ++i) want[i] = up[i] + r[i];
    expect_near(floats_of(*y), want, 1e-4f);
  }
}

// Builds a codec from a freshly written checkpoint for each test and keeps the tensors in memory,
// so a test can compute its expectation from the very weights the codec loaded.
class TinyCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::TinyCodecShape shape;
    shape.q_rows = 32;  // 16 heads of 2: the rotary tables rotate pairs
    tensors_ = ts::codec_tensors(shape, 7);
    ts::write_checkpoint(dir_.path(), tensors_);
    auto checkpoint = Checkpoint::open(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // codec_ without checking it.
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().display();
    auto codec = load_codec_decoder(*checkpoint, dir_.path());
    ASSERT_TRUE(codec.ok()) << codec.error().display();
    codec_ = std::make_unique<CodecDecoder>(std::move(codec).value());
  }
  // Reads the bytes as floats, which suits the codec's tensors because they are F32 throughout. An
  // unknown name throws from at().
  Vec tensor(const std::string& name) const {
    const auto& bytes = tensors_.at(name).bytes;
    Vec v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }
  // Codes are group-major: group g at frame t sits at v[g * frames + t], and v must hold 16 *
  // frames values.
  static Array codes_of(const std::vector<int32_t>& v, int32_t frames) {
    return *Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, {1, 16, frames},
                              mlx::Dtype::I32);
  }

  testkit::TempDir dir_;
  ts::TensorMap tensors_;
  std::unique_ptr<CodecDecoder> codec_;
};

// Group 0 through the first projection, groups 1..15 summed through the other one.
TEST_F(TinyCodecTest, TheLatentSumsTheRestCodebooksBeforeTheirProjection) {
  // entries, dim and width repeat the tiny shape's entries, codebook_dim and channels; changing
  // that shape means changing these too.
  const int frames = 3, entries = 8, dim = 2, width = 4;
  std::vector<int32_t> codes(16 * frames);
  // 5 and 8 share no factor, so the codes walk through all eight entries: 3, 0, 5, 2, 7, 4, 1, 6
  // and round again.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int32_t((i * 5 + 3) % entries);
  auto latent = codec_->latent(codes_of(codes, frames), kDevice);
  ASSERT_TRUE(latent.ok()) << latent.error().display();

  auto table = [&](const std::string& prefix) {
    Vec sum = tensor(prefix + "._codebook.embedding_sum"), usage = tensor(prefix + "._codebook.cluster_usage");
    // i / dim is the entry a value belongs to. The usages here are 2, so the floor of 1e-5 does
    // not act and the sums are halved.
    for (size_t i = 0; i < sum.size(); ++i) sum[i] /= std::max(usage[i / dim], 1e-5f);
    return sum;
  };
  const std::string q = "decoder.quantizer.";
  const Vec first_table = table(q + "rvq_first.vq.layers.0");
  Vec first(size_t(frames * dim)), rest(size_t(frames * dim), 0.0f);
  for (int t = 0; t < frames; ++t)
    for (int d = 0; d < dim; ++d) {
      first[size_t(t * dim + d)] = first_table[size_t(codes[size_t(t)] * dim + d)];
      for (int g = 1; g < 16; ++g) {
        // Group g uses layer g - 1 of the rest quantizer, because group 0 has its own table. With
        // 3 frames, group 2 at frame 1 reads codes[7].
        const Vec rest_table = table(q + "rvq_rest.vq.layers." + std::to_string(g - 1));
        rest[size_t(t * dim + d)] += rest_table[size_t(codes[size_t(g * frames + t)] * dim + d)];
      }
    }
  // The stored weight is [width, dim, 1]; a last extent of 1 leaves the bytes in the order of a
  // plain matrix.
  const Vec a = ref_linear(first, frames, dim, tensor(q + "rvq_first.output_proj.weight"), width, {});
  const Vec b = ref_linear(rest, frames, dim, tensor(q + "rvq_rest.output_proj.weight"), width, {});
  Vec want(a.size());
  for (size_t i = 0; i < a.size(); ++i) want[i] = a[i] + b[i];
  expect_near(floats_of(*latent), want, 1e-4f);
}

TEST_F(TinyCodecTest, DecodesEachFrameTo1920SamplesInsideTheUnitRange) {
  // A single frame is the shortest input, where a wrong trim shows at once; four frames check that
  // the length grows in proportion.
  for (int frames : {1, 4}) {
    SCOPED_TRACE(frames);
    std::vector<int32_t> codes(size_t(16 * frames));
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = int32_t(i % 8);
    auto samples = codec_->decode(codes_of(codes, frames), kDevice);
    ASSERT_TRUE(samples.ok()) << samples.error().display();
    ASSERT_EQ(samples->size(), size_t(frames) * size_t(kSamplesPerFrame));
    // A NaN fails both comparisons, so this also catches samples that are not numbers. The
    // assertion stops at the first bad one instead of reporting thousands.
    for (float s : *samples) ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;
  }
}

// The decoder takes each activation inside the convolution before it; its samples are the bits of
// its blocks run one after another.
TEST_F(TinyCodecTest, DecodeGivesTheBitsOfItsBlocksRunOneByOne) {
  const int32_t frames = 3;
  std::vector<int32_t> codes(size_t(16 * frames));
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int32_t((i * 5 + 3) % 8);
  const CodecDecoder& c = *codec_;
  // gtest's fatal assertions need a function returning void, so this lambda, which returns the
  // array, uses EXPECT.
  auto step = [](TtsResult<Array> r) {
    EXPECT_TRUE(r.ok()) << r.error().display();
    return std::move(r).value();
  };
  // The order from here on must mirror decode itself; a stage added there has to be added here
  // too.
  Array x = step(c.pre_conv.forward(step(c.latent(codes_of(codes, frames), kDevice)), kDevice));
  x = step(c.pre_transformer_input_proj.forward(x, kDevice));
  for (const PreTransLayer& layer : c.pre_transformer_layers)
    x = step(layer.forward(x, c.pre_transformer_shape, kDevice));
  x = step(c.pre_transformer_norm.forward(x, kDevice));
  x = step(c.pre_transformer_output_proj.forward(x, kDevice));
  // Each pair lengthens the signal first and refines it with its ConvNeXt block afterwards.
  for (const auto& [up, block] : c.upsample) x = step(block.forward(step(up.forward(x, kDevice)), kDevice));
  x = step(c.decoder_in.forward(x, kDevice));
  for (const DecoderGroup& group : c.groups) x = step(group.forward(x, kDevice));
  x = step(c.final_conv.forward(step(c.final_act.forward(x, kDevice)), kDevice));
  // tanh is the last step and is what bounds the samples to the unit range.
  const Vec want = floats_of(*mlx::ops::activation::tanh(x, kDevice));
  auto samples = c.decode(codes_of(codes, frames), kDevice);
  ASSERT_TRUE(samples.ok()) << samples.error().display();
  ASSERT_EQ(samples->size(), want.size());
  // Compares bits, without tolerance, so even 0 and -0 count as different. The size check above
  // must come first, as memcmp reads want.size() floats from both sides.
  EXPECT_EQ(std::memcmp(samples->data(), want.data(), want.size() * sizeof(float)), 0);
}

TEST_F(TinyCodecTest, RefusesCodesOutsideTheirShapeOrTables) {
  std::vector<int32_t> codes(16 * 2, 1);
  // With 2 frames, index 5 is group 2 at frame 1. The other codes are valid, so the error can only
  // name this one.
  codes[5] = 8;  // past the 8 entries of group 2's table
  auto outside = codec_->decode(codes_of(codes, 2), kDevice);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().display(), "MLX error: code 8 of group 2 outside its codebook of 8 entries");
  // The right number of codes and all of them valid, but shaped [16, 1] without the leading batch
  // axis, so the refusal must come from the shape.
  const std::vector<int32_t> flat(16, 0);
  auto two_axes = codec_->decode(
      *Array::from_bytes({reinterpret_cast<const uint8_t*>(flat.data()), 64}, {16, 1}, mlx::Dtype::I32), kDevice);
  ASSERT_FALSE(two_axes.ok());
}

}  // namespace
}  // namespace tessel::audio::tts
