// The full-vocabulary arg-max that reads the cold rows from their 8-bit copy must name the token
// the whole head names: across heads, hot lists and hidden rows of very different sizes, with
// equal logits resolved to the lowest id, and through the full head where the copy cannot serve.
// With no hot rows (a draft model's greedy step) every row comes from the copy.

#include "tessel/models/speculative/cold_rows.h"

#include <gtest/gtest.h>

#include <random>

#include "head_fixtures.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace head_fixture;
using namespace tessel::models::speculative;
using logit_checks::host_floats;

namespace {

constexpr uint32_t kVocab = 3000;

testkit::ModelFolderRecipe head_recipe(testkit::WeightDtype dtype, bool tied) {
  testkit::ModelFolderRecipe r = verifier_recipe(5);
  r.shape.num_layers = 1;
  r.shape.vocab_size = kVocab;
  r.dtype = dtype;
  r.tie_word_embeddings = tied;
  return r;
}

mlx::Array row_of(const std::vector<float>& values, mlx::Dtype dtype) {
  const auto f32 = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                                          {1, 1, static_cast<int32_t>(values.size())}, mlx::Dtype::F32)
                       .value();
  return f32.astype(dtype, kCpu).value();
}

uint32_t full_argmax(const arch::Architecture& verifier, const mlx::Array& hidden) {
  const std::vector<float> logits = host_floats(verifier.logits_from_hidden(hidden, kCpu).value());
  return static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The answer through the copy, with the hot logits as the head computes them.
uint32_t screened_argmax(const arch::Architecture& verifier, ColdRowsSlot& slot, const std::vector<uint32_t>& hot,
                         const mlx::Array& hidden, ColdRowsStats* stats) {
  const std::vector<float> logits = host_floats(verifier.logits_from_hidden(hidden, kCpu).value());
  std::vector<float> hot_logits;
  for (uint32_t id : hot) hot_logits.push_back(logits.at(id));
  auto got = full_vocab_argmax(verifier, slot, hot, hot_logits, hidden, kCpu, stats);
  EXPECT_TRUE(got.ok()) << got.error().display();
  return got.ok() ? *got : UINT32_MAX;
}

// A tied bf16 verifier whose head rows (f32, row after row of hidden_size) `edit` has changed.
template <class Edit>
arch::Architecture edited_verifier(const std::filesystem::path& dir, Edit&& edit) {
  const testkit::ModelFolderRecipe recipe = head_recipe(testkit::WeightDtype::BF16, true);
  testkit::write_model_folder(dir, recipe);
  auto text = qwen3_5_moe::load_from_path(dir).value();
  auto& table = std::get<layers::Embedding::Dense>(text.embed_tokens.kind).table;
  std::vector<float> rows = host_floats(table);
  edit(rows, static_cast<size_t>(recipe.shape.hidden_size));
  table = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * 4),
                                 table.shape(), mlx::Dtype::F32)
              .value()
              .astype(mlx::Dtype::Bf16, kCpu)
              .value();
  return arch::Architecture(std::move(text));
}

TEST(ColdRows, ArgmaxEqualsTheFullHead) {
  struct Case {
    const char* name;
    testkit::WeightDtype dtype;
    bool tied, quantized;
  };
  const Case cases[] = {
      {"bf16 tied embedding", testkit::WeightDtype::BF16, true, false},
      {"f32 separate head", testkit::WeightDtype::F32, false, false},
      {"4-bit head: the full head runs", testkit::WeightDtype::BF16, false, true},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    testkit::ModelFolderRecipe recipe = head_recipe(c.dtype, c.tied);
    if (c.quantized) recipe.quant = testkit::AffineSettings{4, 32};
    const auto verifier = load_verifier(tmp.path() / "v", recipe);
    const auto hidden_size = static_cast<size_t>(recipe.shape.hidden_size);
    const mlx::Dtype dtype = c.dtype == testkit::WeightDtype::F32 ? mlx::Dtype::F32 : mlx::Dtype::Bf16;
    std::vector<uint32_t> none, every_third, scattered;
    for (uint32_t id = 0; id < kVocab; id += 3) every_third.push_back(id);
    for (uint32_t id = kVocab; id-- > 0;)
      if (rng() % 10 == 0) scattered.push_back(id);  // descending, as a hot list need not be sorted
    for (const auto* hot : {&none, &every_third, &scattered}) {
      auto slot = new_cold_rows_slot();
      size_t exact_rows = 0, checks = 0;
      for (float scale : {0.01f, 1.0f, 40.0f}) {
        for (int round = 0; round < 12; ++round) {
          std::vector<float> h(hidden_size);
          for (float& v : h) v = scale * normal(rng);
          const mlx::Array hidden = row_of(h, dtype);
          ColdRowsStats stats;
          EXPECT_EQ(screened_argmax(*verifier, *slot, *hot, hidden, &stats), full_argmax(*verifier, hidden))
              << "scale " << scale << " round " << round;
          EXPECT_EQ(stats.full_head, c.quantized);
          exact_rows += stats.exact_rows;
          ++checks;
        }
      }
      // The copy's point: few cold rows are multiplied in the head's own type.
      if (!c.quantized) {
        EXPECT_LT(exact_rows, checks * (kVocab - hot->size()) / 10);
      }
    }
  }
}

// A cold row equal to a hot row ties it at every hidden row: the lower id wins, as in the head's
// own arg-max, whichever side it is on.
TEST(ColdRows, EqualLogitsGoToTheLowestId) {
  testkit::TempDir tmp;
  struct Pair {
    uint32_t cold, hot;
  };
  const Pair pairs[] = {{5, 200}, {2900, 17}};
  std::vector<float> rows;
  size_t hidden_size = 0;
  const arch::Architecture verifier = edited_verifier(tmp.path() / "v", [&](std::vector<float>& r, size_t hidden) {
    for (const Pair& p : pairs) std::copy_n(r.begin() + p.hot * hidden, hidden, r.begin() + p.cold * hidden);
    rows = r;
    hidden_size = hidden;
  });
  auto slot = new_cold_rows_slot();
  for (const Pair& p : pairs) {
    SCOPED_TRACE("cold " + std::to_string(p.cold) + " hot " + std::to_string(p.hot));
    std::vector<uint32_t> hot;
    for (uint32_t id = 0; id < kVocab; ++id)
      if (id != p.cold && (id % 2 == 0 || id == p.hot)) hot.push_back(id);
    // Along the shared row its own logit is far above the others'.
    const std::vector<float> h(rows.begin() + p.hot * hidden_size, rows.begin() + (p.hot + 1) * hidden_size);
    std::vector<float> scaled(h.size());
    for (size_t i = 0; i < h.size(); ++i) scaled[i] = 8.0f * h[i];
    const mlx::Array hidden = row_of(scaled, mlx::Dtype::Bf16);
    const uint32_t want = full_argmax(verifier, hidden);
    ASSERT_EQ(want, std::min(p.cold, p.hot));
    EXPECT_EQ(screened_argmax(verifier, *slot, hot, hidden, nullptr), want);
  }
}

// Two cold rows whose codes order them the wrong way: the better one's small weight rounds to
// code 0 on a coarse scale, the other's to code 1 on a finer one. Only the codes' error bound
// keeps the better row within reach.
TEST(ColdRows, CodesErrorCannotHideTheBest) {
  testkit::TempDir tmp;
  const uint32_t best = 1001, decoy = 999;
  size_t hidden_size = 0;
  const arch::Architecture verifier = edited_verifier(tmp.path() / "v", [&](std::vector<float>& rows, size_t hidden) {
    hidden_size = hidden;
    for (size_t id = 0; id < kVocab; ++id) rows[id * hidden] = -0.5f;
    auto set_row = [&](uint32_t id, float first, float group_max) {
      std::fill_n(rows.begin() + id * hidden, 64, 0.0f);
      rows[id * hidden] = first;
      rows[id * hidden + 1] = group_max;
    };
    set_row(best, 0.0035f, 1.0f);
    set_row(decoy, 0.0030f, 0.5f);
  });
  std::vector<uint32_t> hot;
  for (uint32_t id = 0; id < kVocab; id += 2) hot.push_back(id);
  std::vector<float> h(hidden_size, 0.0f);
  h[0] = 4.0f;
  const mlx::Array hidden = row_of(h, mlx::Dtype::Bf16);
  ASSERT_EQ(full_argmax(verifier, hidden), best);
  auto slot = new_cold_rows_slot();
  ColdRowsStats stats;
  EXPECT_EQ(screened_argmax(verifier, *slot, hot, hidden, &stats), best);
  EXPECT_FALSE(stats.full_head);
}

}  // namespace
