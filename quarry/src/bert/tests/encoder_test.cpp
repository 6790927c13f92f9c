/*
 * Checks BertEncoder against a slow reference and against itself. NaiveBert computes the same
 * network in double from the tensors that were written to disk, so an error in loading, attention,
 * normalisation or pooling shows up as a numeric difference. The second test needs no reference:
 * it compares a mixed batch on four threads with each sequence run alone on one.
 */
#include "quarry/bert/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testkit/bert_folder.h"
#include "testkit/temp_dir.h"

namespace quarry::bert {
namespace {

using testkit::bert::TensorMap;

// The forward pass written out plainly, one token and one weight at a time, in double.
struct NaiveBert {
  // Held by reference, so the tensor map must outlive this object.
  const TensorMap& t;
  // heads must divide H, since each head gets H / heads columns.
  size_t H, heads, I;

  const std::vector<float>& w(const std::string& name) const { return t.at(name).values; }

  std::vector<double> dense(const std::vector<double>& x, const std::string& name, size_t out) const {
    // The matrix is stored row by row with one row per output, so output o uses the weights from o
    // * in to o * in + in - 1.
    const auto& W = w(name + ".weight");
    const auto& b = w(name + ".bias");
    size_t in = x.size();
    std::vector<double> y(out);
    for (size_t o = 0; o < out; ++o) {
      double s = b[o];
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[i];
      y[o] = s;
    }
    return y;
  }

  // Uses the population variance. For the values 1 and 3 the mean is 2 and the variance 1, giving
  // -1 and 1 before scale and bias. The 1e-12 keeps a constant vector from dividing by zero.
  void norm(std::vector<double>& x, const std::string& name) const {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = (x[i] - mean) / std::sqrt(var + 1e-12) * w(name + ".weight")[i] + w(name + ".bias")[i];
  }

  std::vector<std::vector<double>> run(const std::vector<int32_t>& ids, size_t layers) const {
    size_t L = ids.size(), d = H / heads;
    std::vector<std::vector<double>> x(L, std::vector<double>(H));
    for (size_t p = 0; p < L; ++p) {
      // The token type index has no row offset, so each position gets row 0, the first segment.
      // Ids must be below the vocabulary size and L within the position table.
      for (size_t i = 0; i < H; ++i)
        x[p][i] = w("embeddings.word_embeddings.weight")[static_cast<size_t>(ids[p]) * H + i] +
                  w("embeddings.position_embeddings.weight")[p * H + i] + w("embeddings.token_type_embeddings.weight")[i];
      norm(x[p], "embeddings.LayerNorm");
    }
    for (size_t l = 0; l < layers; ++l) {
      std::string p = "encoder.layer." + std::to_string(l) + ".";
      // ctx has to start at zero because the attention loop adds into it.
      std::vector<std::vector<double>> q(L), k(L), v(L), ctx(L, std::vector<double>(H));
      for (size_t i = 0; i < L; ++i) {
        q[i] = dense(x[i], p + "attention.self.query", H);
        k[i] = dense(x[i], p + "attention.self.key", H);
        v[i] = dense(x[i], p + "attention.self.value", H);
      }
      // Head h reads and writes only columns h * d to h * d + d - 1, so the heads fill separate
      // slices of ctx.
      for (size_t h = 0; h < heads; ++h) {
        for (size_t i = 0; i < L; ++i) {
          std::vector<double> score(L);
          double top = -1e300, sum = 0;
          for (size_t j = 0; j < L; ++j) {
            double s = 0;
            for (size_t e = 0; e < d; ++e) s += q[i][h * d + e] * k[j][h * d + e];
            score[j] = s / std::sqrt(static_cast<double>(d));
            top = std::max(top, score[j]);
          }
          // Turns the scores into exponentials in place while summing them. Taking off the largest
          // first keeps exp from overflowing: scores 1000 and 999 become 1 and about 0.368.
          for (double& s : score) sum += (s = std::exp(s - top));
          for (size_t j = 0; j < L; ++j)
            for (size_t e = 0; e < d; ++e) ctx[i][h * d + e] += score[j] / sum * v[j][h * d + e];
        }
      }
      for (size_t i = 0; i < L; ++i) {
        auto a = dense(ctx[i], p + "attention.output.dense", H);
        // The input is added back before the normalisation, and the same order is repeated after
        // the feed-forward part.
        for (size_t e = 0; e < H; ++e) a[e] += x[i][e];
        norm(a, p + "attention.output.LayerNorm");
        auto inter = dense(a, p + "intermediate.dense", I);
        // The exact GELU written with erf, not the tanh approximation.
        for (double& g : inter) g = 0.5 * g * (1 + std::erf(g / std::sqrt(2.0)));
        auto o = dense(inter, p + "output.dense", H);
        for (size_t e = 0; e < H; ++e) o[e] += a[e];
        norm(o, p + "output.LayerNorm");
        // Overwriting x is fine here because the attention for every position is already in ctx.
        x[i] = o;
      }
    }
    return x;
  }
};

BertWeights load(const std::filesystem::path& folder) {
  auto config = BertConfig::read(folder / "config.json");
  // ASSERT macros need a function returning void, so this helper can only use EXPECT.
  EXPECT_TRUE(config.ok());
  auto weights = BertWeights::load(folder / "model.safetensors", *config);
  EXPECT_TRUE(weights.ok()) << weights.error().display();
  return std::move(weights).value();
}

std::vector<int32_t> random_ids(std::mt19937& rng, size_t length, size_t vocab) {
  // Both ends of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(vocab) - 1);
  std::vector<int32_t> ids(length);
  for (auto& id : ids) id = pick(rng);
  return ids;
}

TEST(BertEncoder, MatchesAPlainForwardPass) {
  testkit::TempDir dir;
  testkit::bert::TinyBert shape{.hidden = 16, .layers = 2, .heads = 4, .intermediate = 24, .max_positions = 32};
  auto tensors = testkit::bert::write_model_folder(dir.path(), shape);
  size_t vocab = testkit::bert::test_vocab().size();
  BertEncoder encoder(load(dir.path()), 3);
  NaiveBert naive{tensors, shape.hidden, shape.heads, shape.intermediate};

  std::mt19937 rng(7);
  // The lengths include a single token and 32, the position limit of this shape.
  std::vector<std::vector<int32_t>> batch = {random_ids(rng, 9, vocab), random_ids(rng, 1, vocab),
                                             random_ids(rng, 32, vocab), random_ids(rng, 5, vocab)};
  auto states = encoder.hidden_states(batch);
  // The states are packed without padding: lengths 9, 1, 32 and 5 start at rows 0, 9, 10 and 42,
  // and 47 rows of 16 make 752 values.
  size_t row = 0;
  for (const auto& ids : batch) {
    auto expected = naive.run(ids, shape.layers);
    for (size_t p = 0; p < ids.size(); ++p, ++row)
      for (size_t i = 0; i < shape.hidden; ++i)
        ASSERT_NEAR(states[row * shape.hidden + i], expected[p][i], 2e-4) << "token " << p << " feature " << i;
  }
  EXPECT_EQ(row * shape.hidden, states.size());

  // Pooling: the first token, or the mean over every token, at unit length.
  auto cls = encoder.embed({batch[0]}, Pooling::Cls)[0];
  auto mean = encoder.embed({batch[0]}, Pooling::Mean)[0];
  auto expected = naive.run(batch[0], shape.layers);
  std::vector<double> cls_ref = expected[0], mean_ref(shape.hidden, 0.0);
  for (const auto& token : expected)
    for (size_t i = 0; i < shape.hidden; ++i) mean_ref[i] += token[i] / static_cast<double>(expected.size());
  // The references are scaled to unit length to match what embed returns.
  for (auto* ref : {&cls_ref, &mean_ref}) {
    double n = 0;
    for (double v : *ref) n += v * v;
    for (double& v : *ref) v /= std::sqrt(n);
  }
  for (size_t i = 0; i < shape.hidden; ++i) {
    EXPECT_NEAR(cls[i], cls_ref[i], 1e-4);
    EXPECT_NEAR(mean[i], mean_ref[i], 1e-4);
  }
}

TEST(BertEncoder, ABatchGivesEachSequenceItsOwnVectorWhateverTheThreads) {
  testkit::TempDir dir;
  testkit::bert::TinyBert shape{.layers = 2, .max_positions = 128};
  testkit::bert::write_model_folder(dir.path(), shape);
  size_t vocab = testkit::bert::test_vocab().size();
  BertEncoder single_thread(load(dir.path()), 1);
  BertEncoder many_threads(load(dir.path()), 4);

  std::mt19937 rng(3);
  std::vector<std::vector<int32_t>> batch;
  // The lengths are out of order and reach the 128 position limit, so vectors returned in any
  // order but that of the input would fail.
  for (size_t length : {3, 128, 17, 1, 64, 40}) batch.push_back(random_ids(rng, length, vocab));
  auto together = many_threads.embed(batch, Pooling::Mean);
  ASSERT_EQ(together.size(), batch.size());
  for (size_t s = 0; s < batch.size(); ++s) {
    auto alone = single_thread.embed({batch[s]}, Pooling::Mean)[0];
    ASSERT_EQ(alone.size(), 384u);
    double norm = 0;
    for (size_t i = 0; i < alone.size(); ++i) {
      ASSERT_NEAR(together[s][i], alone[i], 1e-5) << "sequence " << s << " feature " << i;
      norm += static_cast<double>(together[s][i]) * together[s][i];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // An empty batch and an empty sequence are answered, not crashed on.
  EXPECT_TRUE(many_threads.embed({}, Pooling::Cls).empty());
  // With no token to pool, the answer is a zero vector and not one of unit length.
  auto empty = many_threads.embed({{}}, Pooling::Cls);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], std::vector<float>(384, 0.0f));
}

}  // namespace
}  // namespace quarry::bert
