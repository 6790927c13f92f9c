/*
 * Runs a tiny generated model folder through the text tower and compares its hidden states with a
 * reference computed from that folder. The fixture writes the folder, loads the model from it and
 * keeps both, so a test can switch the LoRA task on the model and ask the reference for the same
 * one. Two further tests need no model: they feed hand-made arrays to the key/value head repeat
 * and the rotary step on the CPU device.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "jina_folder.h"
#include "reference.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/jina_v4/pooling.h"
#include "testkit/all_close.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::models::jina_v4 {
namespace {

const std::vector<uint32_t> kIds = {3, 17, 5, 40, 9, 22};

std::vector<int64_t> wide(const std::vector<uint32_t>& ids) { return std::vector<int64_t>(ids.begin(), ids.end()); }

std::vector<float> values_of(const mlx::Array& a) { return to_f32_vec(a).value(); }

// The span covers four bytes per float, so the shape passed in has to multiply out to v.size().
mlx::Array host(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  return mlx::Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                                shape, mlx::Dtype::F32)
      .value();
}

class JinaV4Text : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::write_tiny(dir_.path());
    model_ = std::make_unique<JinaV4>(load_from_path(dir_.path()).value());
  }
  // Declared first and therefore destroyed last, so the directory outlives the model that was
  // loaded from it.
  testkit::TempDir dir_;
  testkit::ModelFolder folder_;
  std::unique_ptr<JinaV4> model_;
};

// A prompt long enough for the products to run as packed row panels rather than row by row.
std::vector<uint32_t> long_prompt() {
  std::vector<uint32_t> ids(80);
  // 37 is odd, so the first 64 ids are all different (11, 48, 21, ...) and the last 16 repeat the
  // start of the sequence.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 37 + 11) % 64);
  return ids;
}

TEST_F(JinaV4Text, HiddenStatesMatchTheReferenceForEveryTask) {
  for (const std::vector<uint32_t>& ids : {kIds, long_prompt()}) {
    for (JinaV4Task task : {JinaV4Task::TextMatching, JinaV4Task::Code, JinaV4Task::Retrieval}) {
      SCOPED_TRACE(std::string(task_name(task)) + " over " + std::to_string(ids.size()) + " tokens");
      ASSERT_TRUE(model_->switch_task(task).ok());
      const auto h = model_->text.forward_hidden(wide(ids));
      ASSERT_TRUE(h.ok()) << h.error().display();
      EXPECT_EQ(h->shape(), (std::vector<int32_t>{1, static_cast<int32_t>(ids.size()), 32}));
      const auto got = values_of(*h);
      const auto want = test::TextReference{folder_, std::string(task_name(task))}.hidden(ids);
      std::vector<double> flat;
      // Keeps the first 32 values of each reference row, the width the shape check above expects,
      // and lays the rows end to end as the model's output is.
      for (size_t t = 0; t < ids.size(); ++t) flat.insert(flat.end(), want[t].begin(), want[t].begin() + 32);
      EXPECT_TRUE(testkit::all_close(got, flat, {.absolute = 2e-4}));
    }
  }
}

TEST_F(JinaV4Text, SwitchingTasksChangesTheOutputAndSwitchingBackRestoresIt) {
  const auto retrieval = values_of(model_->text.forward_hidden(wide(kIds)).value());
  ASSERT_TRUE(model_->switch_task(JinaV4Task::Code).ok());
  EXPECT_EQ(model_->active_task, JinaV4Task::Code);
  const auto code = values_of(model_->text.forward_hidden(wide(kIds)).value());
  EXPECT_NE(code, retrieval);
  ASSERT_TRUE(model_->switch_task(JinaV4Task::Retrieval).ok());
  ASSERT_TRUE(model_->switch_task(JinaV4Task::Retrieval).ok());  // twice: the same factors again
  // Compared exactly, without a tolerance: a switch that added its deltas on top of the previous
  // task's, or subtracted them with rounding, would show up here.
  EXPECT_EQ(values_of(model_->text.forward_hidden(wide(kIds)).value()), retrieval);
}

TEST_F(JinaV4Text, AMissingFactorFailsBeforeAnyLayerChanges) {
  const auto before = values_of(model_->text.forward_hidden(wide(kIds)).value());
  // The gap is in layer 1 on purpose. A switch that merged factors layer by layer would already
  // have altered layer 0 by the time it noticed, and the comparison with the earlier output would
  // fail.
  model_->adapters.decoder.erase({1, ProjId::DownProj, JinaV4Task::Code});
  ASSERT_ERROR_AND_MOVE(error, model_->switch_task(JinaV4Task::Code));
  EXPECT_EQ(error.kind(), Error::Kind::Loader);
  EXPECT_EQ(error.text(), "jina-v4: missing LoRA delta for task code (layer 1, mlp.down_proj)");
  EXPECT_EQ(model_->active_task, JinaV4Task::Retrieval);
  EXPECT_EQ(values_of(model_->text.forward_hidden(wide(kIds)).value()), before);

  model_->adapters.projector.erase(JinaV4Task::TextMatching);
  ASSERT_ERROR_AND_MOVE(projector, model_->adapters.apply_projector(model_->projector, JinaV4Task::TextMatching));
  EXPECT_EQ(projector.text(), "jina-v4: missing projector LoRA delta for task text-matching");
  JinaV4Adapters empty;
  // With no factors at all, the first lookup (layer 0, q_proj) is the one reported. A layer count
  // of 0 asks for no factor, so the same empty set succeeds below.
  ASSERT_ERROR_AND_MOVE(none, empty.apply_task(model_->text.layers, 2, JinaV4Task::Retrieval));
  EXPECT_EQ(none.text(), "jina-v4: missing LoRA delta for task retrieval (layer 0, self_attn.q_proj)");
  EXPECT_TRUE(empty.apply_task(model_->text.layers, 0, JinaV4Task::Retrieval).ok());
}

TEST_F(JinaV4Text, OneTokenAndNoTokens) {
  const auto one = model_->text.forward_hidden(std::vector<int64_t>{7});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->shape(), (std::vector<int32_t>{1, 1, 32}));
  ASSERT_ERROR_AND_MOVE(error, model_->text.forward_hidden({}));
  EXPECT_EQ(error.kind(), Error::Kind::Mlx);
  EXPECT_EQ(error.text(), "jina-v4: forward_hidden called with empty input_ids");
}

TEST(JinaV4Ops, RepeatKvMapsHeadJToKvHeadJOverN) {
  // x [1, 2, 1, 2]: KV head k holds (k, 10 k).
  const auto x = host({0, 0, 1, 10}, {1, 2, 1, 2});
  const auto r = repeat_kv(x, 3, mlx::Device::Cpu).value();
  EXPECT_EQ(r.shape(), (std::vector<int32_t>{1, 6, 1, 2}));
  const auto v = values_of(r);
  // Entry 2 * j is the first value of output head j. Heads 0 to 2 must read 0 and heads 3 to 5
  // must read 1; tiling the heads as 0, 1, 0, 1 would fail at j = 1.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(v[2 * j], static_cast<float>(j / 3)) << j;
}

TEST(JinaV4Ops, MropeRotationOfUnitTables) {
  const std::vector<float> xs = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto x = host(xs, {1, 2, 1, 4});
  const auto ones = host(std::vector<float>(4, 1.0f), {1, 1, 1, 4});
  const auto zeros = host(std::vector<float>(4, 0.0f), {1, 1, 1, 4});
  EXPECT_EQ(values_of(apply_rotary_mrope(x, ones, zeros, mlx::Device::Cpu).value()), xs);
  // With cos 0 and sin 1 only the rotated half remains: (1, 2, 3, 4) becomes (-3, -4, 1, 2), so
  // the halves of the last axis swap and the former second half is negated.
  EXPECT_EQ(values_of(apply_rotary_mrope(x, zeros, ones, mlx::Device::Cpu).value()),
            (std::vector<float>{-3, -4, 1, 2, -7, -8, 5, 6}));
  EXPECT_FALSE(apply_rotary_mrope(host(xs, {2, 4}), ones, zeros, mlx::Device::Cpu).ok());
}

}  // namespace
}  // namespace tessel::models::jina_v4
