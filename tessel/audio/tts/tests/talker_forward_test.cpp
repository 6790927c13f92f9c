/*
 * Holds the talker's forward code to slow loops written out here in plain float arithmetic. Seeded
 * inputs go through both the runtime and `reference_layer`, and the results must agree within a
 * tolerance. Other tests feed a sequence in pieces through a `KvSlot` and expect what one pass
 * over the whole sequence gives. The fixture's tests share one tiny model built once for the
 * suite, and each brings its own slots. The rotary, cache growth and argmax tests need no
 * checkpoint.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tessel/audio/tts_model.h"
#include "tessel/audio/tts_test_support/tts_checkpoint.h"
#include "tessel/mlx/ops.h"
#include "testkit/all_close.h"
#include "testkit/temp_dir.h"

namespace tessel::audio::tts {
namespace {

namespace ts = tts_test_support;
constexpr Device kCpu = Device::Cpu;

// Converts to F32 before copying, so the byte count is four times the element count whatever type
// the array had. The values come back flat, and the index arithmetic in the tests relies on
// row-major order.
std::vector<float> floats_of(const Array& a) {
  auto f = a.astype(mlx::Dtype::F32, kCpu);
  EXPECT_TRUE(f.ok());
  auto bytes = f->to_bytes();
  EXPECT_TRUE(bytes.ok());
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// The product of `shape` has to equal `v.size()`: 192 floats go with {1, 3, 64}.
Array f32_array(const std::vector<float>& v, std::vector<int32_t> shape) {
  return *Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::F32);
}

// A linear congruential generator, so a seed yields the same values on each run. Dropping the low
// 8 bits, the least random ones, leaves 24, which stay non-negative as int32_t. The remainder is
// then 0 to 2000 and the result -1.0 to 1.0; a remainder of 1500 gives 0.5.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = float(int32_t(s >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

// Plain-loop arithmetic over row-major float matrices: the reference the runtime is held to.
using Rows = std::vector<std::vector<float>>;

// Row-major: the weight from input i to output o is at values[o * in + i].
struct Matrix {
  std::vector<float> values;  // [out, in]
  size_t out = 0, in = 0;
};

// Undoes the quantization with the layer's own scales, biases, group size and bits. Both sides
// then work from the same rounded weights, so quantization error does not count as a mismatch.
Matrix dense(const Linear& l) {
  Array w = *mlx::ops::matmul::dequantize(l.weight, l.scales, &l.biases, l.group_size, l.bits, "affine", kCpu);
  const std::vector<int32_t> s = w.shape();
  return {floats_of(w), size_t(s[0]), size_t(s[1])};
}

std::vector<float> times(const Matrix& m, const std::vector<float>& x) {
  std::vector<float> y(m.out, 0.0f);
  for (size_t o = 0; o < m.out; ++o)
    for (size_t i = 0; i < m.in; ++i) y[o] += m.values[o * m.in + i] * x[i];
  return y;
}

// Normalizes the `width` values starting at `from` and copies the others through; a width of 0
// means the whole vector. `w` is indexed from the start of the window, so one head-wide weight
// serves every head: with d = 32, head 1 covers entries 32 to 63 and still uses w[0] to w[31].
std::vector<float> rms(const std::vector<float>& x, const std::vector<float>& w, float eps, size_t from = 0,
                       size_t width = 0) {
  if (width == 0) width = x.size();
  std::vector<float> y = x;
  double sum = 0;
  for (size_t i = 0; i < width; ++i) sum += double(x[from + i]) * x[from + i];
  const float inv = 1.0f / std::sqrt(float(sum / double(width)) + eps);
  for (size_t i = 0; i < width; ++i) y[from + i] = x[from + i] * inv * w[i];
  return y;
}

// Rotate-half rotary embedding of one head's values at `position`.
void rotate(float* head, size_t d, int position, float base) {
  // Value i is paired with value i + half, so d must be even. With d = 8 and base 10000, pair 1
  // has the divisor 10000^(2/8) = 10, which makes its angle 0.3 at position 3.
  const size_t half = d / 2;
  // Both results of a pair need both old values, so they are gathered apart and copied back at the
  // end.
  std::vector<float> out(d);
  for (size_t i = 0; i < half; ++i) {
    const float angle = float(position) / std::pow(base, float(2 * i) / float(d));
    const float c = std::cos(angle), s = std::sin(angle);
    out[i] = head[i] * c - head[i + half] * s;
    out[i + half] = head[i + half] * c + head[i] * s;
  }
  std::copy(out.begin(), out.end(), head);
}

// One layer over every position of `xs` (positions 0 .. n-1), causal.
Rows reference_layer(const TalkerLayer& layer, const Rows& xs) {
  const TalkerAttn& a = layer.self_attn;
  const size_t heads = a.n_heads, kv_heads = a.n_kv_heads, d = a.head_dim, n = xs.size();
  const Matrix q_proj = dense(a.q_proj), k_proj = dense(a.k_proj), v_proj = dense(a.v_proj), o_proj = dense(a.o_proj);
  const std::vector<float> in_norm = floats_of(layer.input_layernorm.weight),
                           post_norm = floats_of(layer.post_attention_layernorm.weight),
                           q_norm = floats_of(a.q_norm.weight), k_norm = floats_of(a.k_norm.weight);
  Rows q(n), k(n), v(n);
  for (size_t t = 0; t < n; ++t) {
    const std::vector<float> h = rms(xs[t], in_norm, layer.input_layernorm.eps);
    q[t] = times(q_proj, h);
    k[t] = times(k_proj, h);
    v[t] = times(v_proj, h);
    for (size_t hd = 0; hd < heads; ++hd) {
      // Normalize first, then rotate. Rotation mixes the entries of a head, so the per-entry
      // weights would hit the wrong values if the order were swapped.
      q[t] = rms(q[t], q_norm, a.q_norm.eps, hd * d, d);
      rotate(&q[t][hd * d], d, int(t), a.rope_theta);
    }
    // Keys get the same treatment as queries with their own weight; values are neither normalized
    // nor rotated.
    for (size_t hd = 0; hd < kv_heads; ++hd) {
      k[t] = rms(k[t], k_norm, a.k_norm.eps, hd * d, d);
      rotate(&k[t][hd * d], d, int(t), a.rope_theta);
    }
  }
  const Matrix gate = dense(layer.mlp.gate_proj), up = dense(layer.mlp.up_proj), down = dense(layer.mlp.down_proj);
  Rows out(n);
  for (size_t t = 0; t < n; ++t) {
    std::vector<float> attended(heads * d, 0.0f);
    for (size_t hd = 0; hd < heads; ++hd) {
      const size_t kv = hd / (heads / kv_heads);  // query heads 0 and 1 read key/value head 0
      // The size t + 1 is the causal mask: position t scores itself and earlier positions, and
      // later ones never enter the sum.
      std::vector<float> scores(t + 1);
      float best = -std::numeric_limits<float>::infinity();
      for (size_t s = 0; s <= t; ++s) {
        float dot = 0;
        for (size_t i = 0; i < d; ++i) dot += q[t][hd * d + i] * k[s][kv * d + i];
        scores[s] = dot * a.scale;
        best = std::max(best, scores[s]);
      }
      float total = 0;
      // Subtracting the best score makes the largest exponent 0, so no term overflows and `total`
      // is at least 1. Scores are overwritten by their exponentials here and divided by the total
      // on use: 2 and 1 become 1 and 0.368, which gives weights of 0.731 and 0.269.
      for (float& sc : scores) total += (sc = std::exp(sc - best));
      for (size_t s = 0; s <= t; ++s)
        for (size_t i = 0; i < d; ++i) attended[hd * d + i] += scores[s] / total * v[s][kv * d + i];
    }
    std::vector<float> x1 = times(o_proj, attended);
    // The residual adds the layer's raw input, not the normalized `h`.
    for (size_t i = 0; i < x1.size(); ++i) x1[i] += xs[t][i];
    const std::vector<float> h2 = rms(x1, post_norm, layer.post_attention_layernorm.eps);
    std::vector<float> g = times(gate, h2), u = times(up, h2);
    // SiLU of the gate times the up projection: a gate of 0 gives 0, and a gate of 2 passes about
    // 1.76 times `u`.
    for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
    const std::vector<float> m = times(down, g);
    out[t] = x1;
    for (size_t i = 0; i < m.size(); ++i) out[t][i] += m[i];
  }
  return out;
}

// Expects a whole number of rows; 256 floats at width 64 become 4 rows.
Rows rows_of(const std::vector<float>& flat, size_t width) {
  Rows r(flat.size() / width);
  for (size_t t = 0; t < r.size(); ++t) r[t].assign(flat.begin() + long(t * width), flat.begin() + long((t + 1) * width));
  return r;
}

void expect_near_rows(const std::vector<float>& got, const Rows& want, float tolerance, const std::string& what) {
  std::vector<float> flat;
  for (const auto& row : want) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_TRUE(testkit::all_close(got, flat, {.absolute = tolerance, .relative = tolerance})) << what;
}

class TalkerForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    ts::TinyTalkerShape shape;
    // Two layers, so a full talker forward takes a vector of two slots.
    shape.layers = 2;
    ts::write_checkpoint(dir_->path() / "talker", ts::talker_tensors(shape, 7));
    auto checkpoint = Checkpoint::open(dir_->path() / "talker");
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().display();
    auto talker = load_talker(*checkpoint, TtsConfig::from_json(ts::talker_config_json(shape))->talker_config);
    ASSERT_TRUE(talker.ok()) << talker.error().display();
    talker_ = new TalkerModel(std::move(talker).value());
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when setup stopped before the model
    // was made.
    delete talker_;
    delete dir_;
  }

  static testkit::TempDir* dir_;
  static TalkerModel* talker_;
};
testkit::TempDir* TalkerForwardTest::dir_ = nullptr;
TalkerModel* TalkerForwardTest::talker_ = nullptr;

TEST_F(TalkerForwardTest, TalkerLayerMatchesThePlainReferenceInPrefillAndDecode) {
  const TalkerLayer& layer = talker_->layers[0];
  const std::vector<float> flat = random_floats(4 * 64, 3);
  const Rows xs = rows_of(flat, 64);
  const Rows want = reference_layer(layer, xs);

  // Three positions at once, then the fourth alone: the step sees every cached position.
  KvSlot slot;
  // 192 and 64 floats. The reference ran over all four positions together, so its last row is the
  // answer for the lone step, whose offset of 3 equals the positions already cached.
  const std::vector<float> first(flat.begin(), flat.begin() + 3 * 64), last(flat.begin() + 3 * 64, flat.end());
  auto prefill = layer.forward(f32_array(first, {1, 3, 64}), slot, 0, kCpu);
  ASSERT_TRUE(prefill.ok()) << prefill.error().display();
  expect_near_rows(floats_of(*prefill), Rows(want.begin(), want.begin() + 3), 2e-3f, "prefill");
  auto step = layer.forward(f32_array(last, {1, 1, 64}), slot, 3, kCpu);
  ASSERT_TRUE(step.ok()) << step.error().display();
  expect_near_rows(floats_of(*step), Rows(want.begin() + 3, want.end()), 2e-3f, "decode step");
  EXPECT_EQ(slot.length(), 4);

  // A step whose offset does not follow the cache is refused rather than misplaced.
  EXPECT_FALSE(layer.forward(f32_array(last, {1, 1, 64}), slot, 2, kCpu).ok());
}

TEST_F(TalkerForwardTest, PredictorMatchesThePlainReference) {
  const CodePredictor& predictor = talker_->code_predictor;
  const std::vector<float> flat = random_floats(2 * 64, 5);
  // The reference repeats the predictor's path: one layer, the final norm, then the output head
  // picked by index. Heads count from 0, so 14 is the last of 15.
  Rows hidden = reference_layer(predictor.layers[0], rows_of(flat, 64));
  const std::vector<float> norm = floats_of(predictor.norm.weight);
  const Matrix head = dense(predictor.lm_heads[14]);
  Rows want;
  for (const auto& h : hidden) want.push_back(times(head, rms(h, norm, predictor.norm.eps)));

  std::vector<KvSlot> slots(1);
  auto logits = predictor.forward(f32_array(flat, {1, 2, 64}), slots, 0, 14, kCpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  expect_near_rows(floats_of(*logits), want, 3e-3f, "predictor logits");

  // New slots, so the refusal comes from the head index and not from offset 0 over positions the
  // first call cached.
  std::vector<KvSlot> fresh(1);
  auto past_heads = predictor.forward(f32_array(flat, {1, 2, 64}), fresh, 0, 15, kCpu);
  ASSERT_FALSE(past_heads.ok());
  EXPECT_EQ(past_heads.error().display(), "MLX error: output head 15 of 15 heads");
}

TEST_F(TalkerForwardTest, DecodeStepsEqualTheRowsOfAFullRecompute) {
  // The steps cross the first cache buffer's end (256 rows), where the slot moves its history.
  constexpr int32_t kPrompt = 254, kTotal = 258, kVocab = 3072;
  std::vector<int32_t> ids(kTotal);
  // 37 is odd, so no id repeats within 256 positions: 11, 48, 85 and so on. Positions 256 and 257
  // start over with 11 and 48.
  for (int32_t i = 0; i < kTotal; ++i) ids[size_t(i)] = (i * 37 + 11) % 256;
  Array id_array = *Array::from_bytes({reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4}, {1, kTotal},
                                      mlx::Dtype::I32);
  const Array embedded = *talker_->embed_text(id_array, kCpu);
  std::vector<KvSlot> full_slots(2);
  auto full = talker_->forward(embedded, full_slots, 0, kCpu);
  ASSERT_TRUE(full.ok()) << full.error().display();
  const std::vector<float> full_logits = floats_of(full->logits);

  // The prompt takes 254 of the 256 rows, steps 254 and 255 fill the buffer, and step 256 is the
  // first to outgrow it. History lost or shifted in that move would show in the logits.
  std::vector<KvSlot> slots(2);
  Array prompt = *embedded.slice({0, 0, 0}, {1, kPrompt, 64}, {1, 1, 1}, kCpu);
  ASSERT_TRUE(talker_->forward(prompt, slots, 0, kCpu).ok());
  for (int32_t p = kPrompt; p < kTotal; ++p) {
    Array row = *embedded.slice({0, p, 0}, {1, p + 1, 64}, {1, 1, 1}, kCpu);
    auto step = talker_->forward(row, slots, p, kCpu);
    ASSERT_TRUE(step.ok()) << step.error().display();
    const std::vector<float> step_logits = floats_of(step->logits);
    ASSERT_EQ(step_logits.size(), size_t(kVocab));
    // Samples every seventh logit, 439 per step. The full pass returns logits for all positions,
    // so position p starts at p * 3072, while a step returns a single row. The tolerance grows
    // with the value: 0.001 for a logit of 9.
    for (size_t i = 0; i < size_t(kVocab); i += 7) {
      const float want = full_logits[size_t(p) * kVocab + i];
      ASSERT_NEAR(step_logits[i], want, 1e-4f * (1 + std::abs(want))) << "position " << p << " logit " << i;
    }
    EXPECT_EQ(floats_of(step->hidden).size(), 64u);
  }
  EXPECT_EQ(slots[1].length(), kTotal);
}

TEST_F(TalkerForwardTest, LookupRefusesIdsOutsideTheTable) {
  // The table has 3072 rows, so 3071 is the last valid id; 3072 and -1 lie just outside either
  // end.
  auto row = lookup_embed(talker_->codec_embedding, 3071, kCpu);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->shape(), (std::vector<int32_t>{1, 1, 64}));
  for (int32_t id : {3072, -1}) {
    auto refused = lookup_embed(talker_->codec_embedding, id, kCpu);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error().kind, TtsError::Kind::Mlx);
  }
}

TEST(RopeTest, OffsetZeroIsTheIdentityAndLaterPositionsRotate) {
  // At position 0 all angles are 0, whose cosine and sine are exact, so plain equality works.
  auto [cos0, sin0] = *build_rope(0, 1, 8, 10000.0f, kCpu);
  EXPECT_EQ(cos0.shape(), (std::vector<int32_t>{1, 1, 8}));
  for (float c : floats_of(cos0)) EXPECT_EQ(c, 1.0f);
  for (float s : floats_of(sin0)) EXPECT_EQ(s, 0.0f);

  // Two heads, two positions from offset 3, against the reference rotation.
  const std::vector<float> x = random_floats(2 * 2 * 8, 9);
  auto [cos, sin] = *build_rope(3, 2, 8, 10000.0f, kCpu);
  auto rotated = apply_rope(f32_array(x, {1, 2, 2, 8}), cos, sin, kCpu);
  ASSERT_TRUE(rotated.ok());
  std::vector<float> want = x;
  // Heads come before positions in the layout, so head 1 at t = 0 starts at value (1 * 2 + 0) * 8
  // = 16 and is turned by position 3.
  for (size_t head = 0; head < 2; ++head)
    for (size_t t = 0; t < 2; ++t) rotate(&want[(head * 2 + t) * 8], 8, int(3 + t), 10000.0f);
  const std::vector<float> got = floats_of(*rotated);
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-5f}));
}

TEST(KvSlotTest, AppendsKeepEveryPositionAcrossGrowth) {
  KvSlot slot;
  std::vector<float> keys_seen, values_seen;
  const int32_t steps[] = {3, 1, 300, 1};  // the third outgrows the first buffer
  uint32_t seed = 1;
  for (int32_t n : steps) {
    // Keys and values use different seeds, so mixing up the two would not pass.
    const std::vector<float> k = random_floats(size_t(2 * n * 4), seed++), v = random_floats(size_t(2 * n * 4), seed++);
    auto [all_k, all_v] = *slot.update_and_fetch(f32_array(k, {1, 2, n, 4}), f32_array(v, {1, 2, n, 4}), kCpu);
    // The concatenation along positions, per head.
    auto append = [&](std::vector<float>& seen, const std::vector<float>& fresh) {
      // 8 is 2 heads times 4 values. New rows go after each head's old ones, not at the end of the
      // flat data: on the second step head 0 takes 12 old and 4 new values before head 1's begin.
      const size_t old = seen.size() / 8;
      std::vector<float> joined;
      for (size_t h = 0; h < 2; ++h) {
        joined.insert(joined.end(), seen.begin() + long(h * old * 4), seen.begin() + long((h + 1) * old * 4));
        joined.insert(joined.end(), fresh.begin() + long(h * size_t(n) * 4), fresh.begin() + long((h + 1) * size_t(n) * 4));
      }
      seen = joined;
    };
    append(keys_seen, k);
    append(values_seen, v);
    // Exact equality, because the cache moves values without arithmetic on them.
    EXPECT_EQ(floats_of(all_k), keys_seen);
    EXPECT_EQ(floats_of(all_v), values_seen);
  }
  EXPECT_EQ(slot.length(), 305);
}

TEST(ArgmaxLastTest, WindowKeepsTheTopIdsOutExceptEndOfSpeech) {
  const int32_t v = 3072, start = v - 1024, eos = 2150;
  struct Case {
    std::string name;
    std::vector<std::pair<int32_t, float>> peaks;  // logits set above the flat rest
    std::optional<SuppressWindow> window;
    uint32_t want;
  };
  // The window hides ids from `start` (2048) upward apart from its second member. So 3000 at 9
  // loses to `eos` at 6, and 2047 at 2 beats 2048 at 3. In the last case the exempt id 2 lies
  // below the window and changes nothing.
  const std::vector<Case> cases = {
      {"no window", {{3000, 5}, {10, 4}}, std::nullopt, 3000},
      {"window hides a top id", {{3000, 5}, {10, 4}}, SuppressWindow{start, eos}, 10},
      {"end of speech wins", {{eos, 6}, {10, 4}, {3000, 9}}, SuppressWindow{start, eos}, uint32_t(eos)},
      {"just below the window", {{start - 1, 2}, {start, 3}}, SuppressWindow{start, eos}, uint32_t(start - 1)},
      {"last id hidden", {{v - 1, 2}, {eos + 1, 3}, {0, 1}}, SuppressWindow{start, eos}, 0},
      {"keep below the window leaves lower ids alone", {{5, 1}, {3000, 2}}, SuppressWindow{start, 2}, 5},
  };
  for (const Case& c : cases) {
    // Two positions: the first, which must be ignored, peaks everywhere else.
    std::vector<float> logits(size_t(2 * v), 0.0f);
    // Values of 100 to 106 exceed every peak, the highest being 9, so reading the first position
    // would give a wrong id.
    for (int32_t i = 0; i < v; ++i) logits[size_t(i)] = float(i % 7) + 100.0f;
    for (const auto& [id, value] : c.peaks) logits[size_t(v + id)] = value;
    auto id = argmax_last(f32_array(logits, {1, 2, v}), c.window, kCpu);
    ASSERT_TRUE(id.ok()) << c.name;
    EXPECT_EQ(*id, c.want) << c.name;
  }
  TalkerConfig config;
  config.vocab_size = 3072;
  config.codec_eos_token_id = 2150;
  // 3072 - 1024 = 2048. A vocabulary of 1024 would leave no id below the window and is refused.
  EXPECT_EQ(talker_window(config)->start, 2048);
  config.vocab_size = 1024;
  EXPECT_FALSE(talker_window(config).ok());
}

}  // namespace
}  // namespace tessel::audio::tts
