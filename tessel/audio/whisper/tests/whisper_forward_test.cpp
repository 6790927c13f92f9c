// The networks against a double-precision reference of the same arithmetic written here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/all_close.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

using test_support::RandomWhisper;
using test_support::WhisperShape;
using Rows = std::vector<std::vector<double>>;

// The GPU runs the networks under test in 32-bit floats, while the reference below runs on the
// host in doubles.
constexpr Device kDevice = Device::Gpu;

// Recomputes the encoder and decoder from the generator's own tensors, with plain loops and no
// caches. Rows is indexed [position][channel] and has no batch dimension. Only a reference to the
// tensors is held, so the RandomWhisper must outlive this object; the tests build it as a
// temporary over the fixture's member.
struct Reference {
  const RandomWhisper& m;

  const std::vector<float>& w(const std::string& name) const { return m.at(name).values; }
  // Needed because some linear layers have no bias tensor, and linear() has to tell that apart
  // before it reads one.
  bool has(const std::string& name) const {
    for (const auto& [n, t] : m.tensors)
      if (n == name) return true;
    return false;
  }

  // Multiplies each row by a weight stored row-major as [out, in], so element (o, i) sits at o *
  // in + i. A layer without a bias tensor starts its sums at zero.
  Rows linear(const Rows& x, const std::string& prefix) const {
    const auto& wt = m.at(prefix + ".weight");
    const size_t out = size_t(wt.shape[0]), in = size_t(wt.shape[1]);
    Rows y(x.size(), std::vector<double>(out, 0.0));
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t o = 0; o < out; ++o) {
        double sum = has(prefix + ".bias") ? w(prefix + ".bias")[o] : 0.0;
        for (size_t i = 0; i < in; ++i) sum += x[t][i] * wt.values[o * in + i];
        y[t][o] = sum;
      }
    return y;
  }
  // Normalises each row on its own with the population variance (divided by n, not n - 1) and 1e-5
  // inside the square root, then applies the per-channel weight and bias. A row {1, 3} has mean 2
  // and variance 1, so it becomes about {-1, 1} before scaling.
  Rows norm(const Rows& x, const std::string& prefix) const {
    Rows y = x;
    for (auto& row : y) {
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= double(row.size());
      for (double v : row) var += (v - mean) * (v - mean);
      var /= double(row.size());
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * w(prefix + ".weight")[i] + w(prefix + ".bias")[i];
    }
    return y;
  }
  // Uses the exact erf form of GELU rather than the tanh approximation, which would differ by more
  // than the tolerances here can be counted on to hide. The argument is a copy, so the caller's
  // rows stay as they were.
  static Rows gelu(Rows x) {
    for (auto& row : x)
      for (double& v : row) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    return x;
  }
  // Residual sum: b needs at least the rows and columns of a, since the loops run over a's sizes
  // without checking b.
  static Rows add(Rows a, const Rows& b) {
    for (size_t t = 0; t < a.size(); ++t)
      for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += b[t][i];
    return a;
  }
  // Query t sees keys up to t + (Tk - T) when causal.
  Rows attention(const Rows& x, const Rows* cross, const std::string& prefix, int heads, bool causal) const {
    // Queries come from x; keys and values come from the encoder rows when cross is given, else
    // from x itself.
    const Rows q = linear(x, prefix + ".query");
    const Rows k = linear(cross ? *cross : x, prefix + ".key");
    const Rows v = linear(cross ? *cross : x, prefix + ".value");
    // The state width must divide evenly by the head count. With 16 channels, 2 heads give D = 8
    // and 4 heads give D = 4, and head h owns channels h * D to h * D + D - 1.
    const size_t S = q[0].size(), D = S / size_t(heads);
    Rows o(q.size(), std::vector<double>(S, 0.0));
    for (int h = 0; h < heads; ++h)
      for (size_t t = 0; t < q.size(); ++t) {
        // Hidden keys are left out of the sum instead of being masked with a large negative score.
        // In decode() queries and keys have equal length, so the offset is 0 and query 1 of 4 sees
        // keys 0 and 1.
        const size_t visible = causal ? t + 1 + (k.size() - q.size()) : k.size();
        std::vector<double> s(visible);
        double top = -1e300;
        for (size_t j = 0; j < visible; ++j) {
          double dot = 0;
          for (size_t d = 0; d < D; ++d) dot += q[t][h * D + d] * k[j][h * D + d];
          s[j] = dot / std::sqrt(double(D));
          // The largest score is subtracted before exp, so the largest exponent is 0: nothing
          // overflows and the total is at least 1.
          top = std::max(top, s[j]);
        }
        double total = 0;
        // Overwrites each score with its exponential while summing, so s[j] / total below is the
        // softmax weight.
        for (double& e : s) total += (e = std::exp(e - top));
        for (size_t j = 0; j < visible; ++j)
          for (size_t d = 0; d < D; ++d) o[t][h * D + d] += s[j] / total * v[j][h * D + d];
      }
    return linear(o, prefix + ".out");
  }
  // The residual addition is already inside, so callers assign the result to x and must not add x
  // again.
  Rows mlp(const Rows& x, const std::string& p) const {
    return add(x, linear(gelu(linear(norm(x, p + ".mlp_ln"), p + ".mlp1")), p + ".mlp2"));
  }
  // One-dimensional convolution followed by GELU, with one position of zero padding at each end.
  // The weight is laid out as [out channels, kernel, in channels], the input channel varying
  // fastest.
  Rows conv_gelu(const Rows& x, const std::string& prefix, int stride) const {
    const auto& wt = m.at(prefix + ".weight");
    const int64_t cout = wt.shape[0], K = wt.shape[1], cin = wt.shape[2], L = int64_t(x.size());
    // The 2 is the padding of both ends. With a kernel of 3 and stride 1 the length is kept; with
    // stride 2, 40 and 39 positions both give 20 (39 / 2 and 38 / 2 are 19, plus 1), while 38 give
    // 37 / 2 + 1 = 19.
    const int64_t lout = (L + 2 - K) / stride + 1;
    Rows y(static_cast<size_t>(lout), std::vector<double>(static_cast<size_t>(cout)));
    for (int64_t t = 0; t < lout; ++t)
      for (int64_t o = 0; o < cout; ++o) {
        double sum = w(prefix + ".bias")[o];
        for (int64_t k = 0; k < K; ++k) {
          const int64_t l = t * stride + k - 1;
          // Positions -1 and beyond the end are the zero padding and add nothing to the sum.
          if (l < 0 || l >= L) continue;
          for (int64_t c = 0; c < cin; ++c) sum += x[size_t(l)][size_t(c)] * wt.values[size_t((o * K + k) * cin + c)];
        }
        y[size_t(t)][size_t(o)] = sum;
      }
    return gelu(y);
  }
  Rows encode(const Rows& mel) const {
    // The first convolution uses stride 1 and the second stride 2, so the encoder ends up with
    // half as many positions as there are mel frames.
    Rows x = conv_gelu(conv_gelu(mel, "encoder.conv1", 1), "encoder.conv2", 2);
    const size_t half = x[0].size() / 2;
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t j = 0; j < half; ++j) {
        // Frequencies fall geometrically from 1 at j = 0 to 1/10000 at j = half - 1; sines fill
        // the first half of the channels and cosines the second. The division needs half to be at
        // least 2.
        const double inv = std::exp(-double(j) * std::log(10000.0) / double(half - 1));
        x[t][j] += std::sin(double(t) * inv);
        x[t][half + j] += std::cos(double(t) * inv);
      }
    for (uint32_t i = 0; i < m.shape.n_audio_layer; ++i) {
      const std::string p = "encoder.blocks." + std::to_string(i);
      // Only the attention input is normalised; the residual adds the unnormalised x.
      x = add(x, attention(norm(x, p + ".attn_ln"), nullptr, p + ".attn", int(m.shape.n_audio_head), false));
      x = mlp(x, p);
    }
    return norm(x, "encoder.ln_post");
  }
  // Logits of every position of a whole token sequence.
  Rows decode(const std::vector<int32_t>& tokens, const Rows& xa) const {
    // Starts at position 0 and recomputes the whole sequence, which makes it a check on cached
    // steps that cannot share a caching mistake with them.
    const size_t S = m.shape.n_text_state;
    Rows x(tokens.size(), std::vector<double>(S));
    for (size_t t = 0; t < tokens.size(); ++t)
      for (size_t i = 0; i < S; ++i)
        x[t][i] = w("decoder.token_embedding.weight")[size_t(tokens[t]) * S + i] +
                  w("decoder.positional_embedding")[t * S + i];
    for (uint32_t i = 0; i < m.shape.n_text_layer; ++i) {
      const std::string p = "decoder.blocks." + std::to_string(i);
      const int heads = int(m.shape.n_text_head);
      x = add(x, attention(norm(x, p + ".attn_ln"), nullptr, p + ".attn", heads, true));
      // The encoder output is used as encode() returned it, already through ln_post, and without a
      // causal limit, so each token sees all audio positions.
      x = add(x, attention(norm(x, p + ".cross_attn_ln"), &xa, p + ".cross_attn", heads, false));
      x = mlp(x, p);
    }
    x = norm(x, "decoder.ln");
    Rows logits(x.size(), std::vector<double>(m.shape.n_vocab));
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t v = 0; v < m.shape.n_vocab; ++v) {
        // The output projection is the token embedding table itself, without a bias: the logit of
        // id v is the dot product of the final state with row v.
        double sum = 0;
        for (size_t i = 0; i < S; ++i) sum += x[t][i] * w("decoder.token_embedding.weight")[v * S + i];
        logits[t][v] = sum;
      }
    return logits;
  }
};

std::vector<float> floats(const mlx::Array& a) { return logit_checks::host_floats(a); }

// The byte count is four per float and has to agree with the product of the shape. The check is an
// EXPECT because ASSERT macros only work in functions returning void.
Array f32(const std::vector<float>& values, std::vector<int32_t> shape) {
  auto a = Array::from_bytes({reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4}, shape,
                             mlx::Dtype::F32);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// Token ids go in as a batch of one, shape [1, T].
Array i32(const std::vector<int32_t>& values) {
  auto a = Array::from_bytes({reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4},
                             {1, int32_t(values.size())}, mlx::Dtype::I32);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// The same number serves as absolute and relative tolerance. A failing ASSERT leaves only this
// helper; the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_TRUE(testkit::all_close(got, want, {.absolute = tol, .relative = tol}));
}

// Writes one set of random tensors to a folder and loads it back, so the model and the Reference
// work from the same numbers. SetUp runs before each test, giving each its own folder and model.
class WhisperForward : public ::testing::Test {
 protected:
  static WhisperShape shape() {
    WhisperShape s;
    s.n_mels = 12;
    // Equals 40 mel frames after the stride-2 convolution; another encoder length does not match
    // the positional table.
    s.n_audio_ctx = 20;
    s.n_audio_state = 16;
    s.n_audio_head = 2;
    s.n_audio_layer = 2;
    s.n_vocab = 51864;  // the smallest vocabulary that loads
    // Room for the 4-token prompt and four single steps of the cached test, so that its ninth
    // token is the first beyond the context.
    s.n_text_ctx = 8;
    s.n_text_state = 16;
    s.n_text_head = 4;
    s.n_text_layer = 2;
    return s;
  }
  void SetUp() override {
    test_support::write_whisper_folder(random, dir.path());
    auto loaded = WhisperModel::load(dir.path());
    // A fatal failure here keeps the test body from running, so the tests can dereference model
    // without checking it.
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    model = std::make_unique<WhisperModel>(std::move(loaded).value());
    // 40 frames of 12 mel channels, frame after frame; the sine gives repeatable values within 0.8
    // of zero.
    mel_values.resize(40 * 12);
    for (size_t i = 0; i < mel_values.size(); ++i) mel_values[i] = float(std::sin(0.37 * double(i))) * 0.8f;
  }
  // Reads the same frame-major buffer the model gets, so frames may be at most 40.
  Rows mel_rows(size_t frames) const {
    Rows rows(frames, std::vector<double>(12));
    for (size_t t = 0; t < frames; ++t)
      for (size_t c = 0; c < 12; ++c) rows[t][c] = mel_values[t * 12 + c];
    return rows;
  }

  // Declared before model and therefore destroyed after it, as members go in reverse order.
  testkit::TempDir dir;
  RandomWhisper random = RandomWhisper::make(shape(), 11, false);
  std::unique_ptr<WhisperModel> model;
  std::vector<float> mel_values;
};

TEST_F(WhisperForward, EncoderMatchesTheReference) {
  auto features = model->encoder.forward(f32(mel_values, {1, 40, 12}), kDevice);
  ASSERT_TRUE(features.ok()) << features.error().display();
  EXPECT_EQ(features->shape(), (std::vector<int32_t>{1, 20, 16}));
  Rows want = Reference{random}.encode(mel_rows(40));
  std::vector<double> flat;
  for (const auto& row : want) flat.insert(flat.end(), row.begin(), row.end());
  expect_close(floats(*features), flat, 1e-4);

  // 39 frames still give 20 positions; 38 give 19 and fail at the positional addition.
  std::vector<float> shorter(mel_values.begin(), mel_values.begin() + 39 * 12);
  EXPECT_TRUE(model->encoder.forward(f32(shorter, {1, 39, 12}), kDevice).ok());
  shorter.resize(38 * 12);
  auto failed = model->encoder.forward(f32(shorter, {1, 38, 12}), kDevice);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, WhisperError::Kind::Mlx);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(failed.error().display().rfind("MLX op error: mlx: ", 0), 0u) << failed.error().display();
}

// Compares three answers at each step: the cached call, one uncached call over the same prefix,
// and the reference. The offset passed in has to equal the number of positions already cached.
TEST_F(WhisperForward, CachedStepsEqualOneCallAndTheReference) {
  Array xa = std::move(model->encoder.forward(f32(mel_values, {1, 40, 12}), kDevice)).value();
  Rows xa_ref = Reference{random}.encode(mel_rows(40));
  const std::vector<int32_t> tokens = {3, 17, 42, 8, 25, 1, 49, 30};

  // A 4-token prompt, then single tokens up to the context's end (offset + T = n_text_ctx).
  auto first = model->decoder.forward(i32({tokens.begin(), tokens.begin() + 4}), xa, 0, {}, {}, kDevice);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->logits.shape(), (std::vector<int32_t>{1, 4, int32_t(shape().n_vocab)}));
  ASSERT_EQ(first->self_kv.size(), 2u);
  EXPECT_EQ(first->self_kv[0].positions, 4);
  // Cross-attention caches are as long as the encoder output, 20 positions, however many tokens
  // were decoded.
  EXPECT_EQ(first->cross_kv[1].values.shape(), (std::vector<int32_t>{1, 20, 16}));
  const Rows prompt_ref = Reference{random}.decode({tokens.begin(), tokens.begin() + 4}, xa_ref);
  std::vector<double> prompt_flat;
  for (const auto& row : prompt_ref) prompt_flat.insert(prompt_flat.end(), row.begin(), row.end());
  expect_close(floats(first->logits), prompt_flat, 2e-4);

  std::vector<KvPair> self = std::move(first->self_kv), cross = std::move(first->cross_kv);
  for (int32_t position = 4; position < 8; ++position) {
    auto step = model->decoder.forward(i32({tokens[size_t(position)]}), xa, position, self, cross, kDevice);
    ASSERT_TRUE(step.ok()) << step.error().display();
    EXPECT_EQ(step->self_kv[0].positions, position + 1);
    EXPECT_EQ(step->cross_kv[0].keys.raw(), cross[0].keys.raw());  // re-handed, not recomputed
    auto cached = logits_to_f32(step->logits, shape().n_vocab, kDevice);
    ASSERT_TRUE(cached.ok());

    const std::vector<int32_t> prefix(tokens.begin(), tokens.begin() + position + 1);
    auto whole = model->decoder.forward(i32(prefix), xa, 0, {}, {}, kDevice);
    ASSERT_TRUE(whole.ok());
    std::vector<float> all = floats(whole->logits);
    // The buffer holds T rows of n_vocab logits. At position 4 that is five rows, and the last one
    // answers the token just fed.
    std::vector<float> last(all.end() - ptrdiff_t(shape().n_vocab), all.end());
    EXPECT_TRUE(testkit::all_close(*cached, last, {.absolute = 1e-4, .relative = 1e-4}));
    expect_close(*cached, Reference{random}.decode(prefix, xa_ref).back(), 2e-4);
    // The caches are replaced only after the checks above, because the raw-pointer comparison
    // still needs the previous cross cache.
    self = std::move(step->self_kv);
    cross = std::move(step->cross_kv);
  }
  // One position past the context.
  auto beyond = model->decoder.forward(i32({5}), xa, 8, self, cross, kDevice);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, WhisperError::Kind::Mlx);
}

// A caller going back to an earlier cache: each step answers as one call over its own tokens,
// and the branch taken first goes on unharmed by the one taken after it.
TEST_F(WhisperForward, StepsFromAnEarlierCacheLeaveLaterOnesIntact) {
  Array xa = std::move(model->encoder.forward(f32(mel_values, {1, 40, 12}), kDevice)).value();
  // Expects the output of a single-token step, since the logits must be exactly one vocabulary
  // row; tokens is the full sequence that step stands for.
  auto expect_as_one_call = [&](const TextDecoder::Output& step, const std::vector<int32_t>& tokens) {
    auto whole = model->decoder.forward(i32(tokens), xa, 0, {}, {}, kDevice);
    ASSERT_TRUE(whole.ok());
    std::vector<float> all = floats(whole->logits), got = floats(step.logits);
    std::vector<float> last(all.end() - ptrdiff_t(shape().n_vocab), all.end());
    ASSERT_EQ(got.size(), shape().n_vocab);
    EXPECT_TRUE(testkit::all_close(got, last, {.absolute = 1e-4, .relative = 1e-4}));
  };
  auto first = model->decoder.forward(i32({3, 17, 42}), xa, 0, {}, {}, kDevice);
  ASSERT_TRUE(first.ok());
  // Both branches extend the same three-position caches, which are passed without being moved so
  // the second call still has them.
  auto a = model->decoder.forward(i32({8}), xa, 3, first->self_kv, first->cross_kv, kDevice);
  auto b = model->decoder.forward(i32({25}), xa, 3, first->self_kv, first->cross_kv, kDevice);
  ASSERT_TRUE(a.ok() && b.ok());
  expect_as_one_call(*a, {3, 17, 42, 8});
  expect_as_one_call(*b, {3, 17, 42, 25});
  // Runs after b was computed. Had b written its token 25 into storage shared with a, position 3
  // would no longer stand for token 8 and this continuation would differ from the single call.
  auto a_next = model->decoder.forward(i32({1}), xa, 4, a->self_kv, a->cross_kv, kDevice);
  auto b_next = model->decoder.forward(i32({1}), xa, 4, b->self_kv, b->cross_kv, kDevice);
  ASSERT_TRUE(a_next.ok() && b_next.ok());
  expect_as_one_call(*a_next, {3, 17, 42, 8, 1});
  expect_as_one_call(*b_next, {3, 17, 42, 25, 1});
}

// With one cache entry for two blocks, block 0 grows from 2 to 3 positions while block 1 starts
// anew with only the current token. The cross caches are still complete for both.
TEST_F(WhisperForward, ShortSelfCacheAttendsOnlyOverTheCurrentTokens) {
  Array xa = std::move(model->encoder.forward(f32(mel_values, {1, 40, 12}), kDevice)).value();
  auto first = model->decoder.forward(i32({3, 17}), xa, 0, {}, {}, kDevice);
  ASSERT_TRUE(first.ok());
  std::vector<KvPair> self;
  self.push_back(std::move(first->self_kv[0]));  // block 1 has no entry
  auto step = model->decoder.forward(i32({42}), xa, 2, self, first->cross_kv, kDevice);
  ASSERT_TRUE(step.ok()) << step.error().display();
  EXPECT_EQ(step->self_kv[0].positions, 3);
  EXPECT_EQ(step->self_kv[1].positions, 1);
}

// Three logits are asked for as five, then as two. Padding with negative infinity gives the added
// ids zero probability under a softmax, and cutting keeps the lowest ids.
TEST(LogitsToF32, PadsWithNegativeInfinityOrCuts) {
  auto a = Array::from_bytes({reinterpret_cast<const uint8_t*>(std::vector<float>{1, 2, 3}.data()), 12}, {1, 1, 3},
                             mlx::Dtype::F32);
  ASSERT_TRUE(a.ok());
  auto longer = logits_to_f32(*a, 5, kDevice);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(*longer, (std::vector<float>{1, 2, 3, -INFINITY, -INFINITY}));
  auto shorter = logits_to_f32(*a, 2, kDevice);
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(*shorter, (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace tessel::audio
