// The computation on a tiny random-weight embedding model: the slot loads once per id and keeps
// its model when another fails to load, task adapters change only with the task, vectors come
// out normalised, truncated or per token, and errors land in the right category.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json_write.h"
#include "tessel/server/embeddings/test_support/embedding_folder.h"
#include "tessel/server/embeddings/compute.h"
#include "testkit/temp_dir.h"

namespace tessel::server::embeddings {
namespace {

namespace fs = std::filesystem;
using jina::JinaV4Task;

// Reads a flat JSON array of numbers. A per-token result is an array of arrays, so its rows must
// be passed one at a time: nlohmann throws when `get<float>` meets an array or a string.
std::vector<float> numbers(const nlohmann::ordered_json& array) {
  std::vector<float> out;
  for (const auto& x : array) out.push_back(x.get<float>());
  return out;
}

// Sums in double, so that adding up 32 squares does not add float rounding of its own to the 1e-5
// the tests allow around 1. An empty vector gives 0 and so fails those checks.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum);
}

// A 4 x 8 patch grid (2 x 4 merged tokens) for the tiny tower.
jina::PixelValues image_of(float seed) {
  jina::PixelValues v;
  // The sizes must agree with one another: 4 x 8 grid cells are the 32 patches, and 32 patches of
  // 24 values are the 768 floats pushed below.
  v.patch_dim = 24;
  v.grid_h = 4;
  v.grid_w = 8;
  v.num_patches = 32;
  // A sine over the index gives repeatable values between -1 and 1, and another seed gives another
  // picture. That lets a test expect different vectors for seeds 0.5 and 1.5 without any image
  // file.
  for (size_t i = 0; i < 32 * 24; ++i) v.pixels.push_back(std::sin(seed + 0.37f * static_cast<float>(i)));
  return v;
}

// The model folder is written once for the suite, while gtest builds a new fixture object for each
// test, so the slot, the mutex and the counters start fresh every time. Jobs made in one test
// share that test's slot, which is how a later job finds the model an earlier one loaded. The
// hooks in a job capture `this`, so a job must not outlive its test.
class EmbeddingCompute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the folder is written, because `folder()` reads its path through
    // `shared_`.
    shared_ = new testkit::TempDir("embedding-compute");
    test::write_embedding_folder(folder());
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path folder() { return shared_->path() / "jina"; }

  // A job on the shared slot whose loads and task switches are counted.
  EmbedJob job(std::string id, ComputeKind inputs, JinaV4Task task = JinaV4Task::Retrieval) {
    EmbedJob j;
    j.model_id = std::move(id);
    // The same folder whatever the id, so a second load under a new id can only come from the id.
    // A test that wants a failing load overwrites this field.
    j.model_dir = folder();
    j.inputs = std::move(inputs);
    j.task = task;
    // The job gets a copy of the shared pointer. The test can therefore still look into the slot
    // after the job has been moved into `compute_embeddings`.
    j.slot = slot;
    j.gpu_mutex = gpu_mutex;
    j.ops.load = [this](const fs::path& dir) {
      // Counted before the load is tried, so a load that fails counts as well.
      ++loads;
      return jina::load_from_path(dir);
    };
    j.ops.switch_task = [this](jina::JinaV4& model, JinaV4Task t) {
      // Recorded before the outcome is known: the list holds attempted switches, the failed ones
      // included.
      switches.push_back(t);
      // Fails before the model is touched, so the adapters stay as they were. The flag is read
      // when the hook runs, not when the job is made.
      if (fail_switch) return Result<void>(common::fail(Error::model("adapter pair missing")));
      return model.switch_task(t);
    };
    return j;
  }
  // The inner braces build a list with one input, so `text({1, 2})` is a single input of two
  // tokens, not two inputs.
  static TextInputs text(std::vector<int64_t> ids) { return TextInputs{{std::move(ids)}}; }

  // The single vector of `ids` as a model loaded on its own, in `task`, computes it.
  static std::vector<float> reference(const std::vector<int64_t>& ids, JinaV4Task task) {
    // A fresh model outside the slot and outside the job's hooks, so computing the expected values
    // changes neither `loads` nor `switches`.
    auto model = jina::load_from_path(folder()).value();
    EXPECT_TRUE(model.switch_task(task).ok());
    return model.embed_single(ids, std::nullopt).value();
  }

  // Static because gtest runs the suite's set-up and tear-down without a fixture object.
  static testkit::TempDir* shared_;
  std::shared_ptr<EmbeddingSlot> slot = std::make_shared<EmbeddingSlot>();
  std::shared_ptr<std::mutex> gpu_mutex = std::make_shared<std::mutex>();
  int loads = 0;
  // Attempts in the order they were made, never cleared during a test.
  std::vector<JinaV4Task> switches;
  bool fail_switch = false;
};

testkit::TempDir* EmbeddingCompute::shared_ = nullptr;

// A newly loaded model already counts as being in the retrieval task, so the first step expects no
// switch. Code then needs one, the same task again none, and going back to retrieval a second one.
// Comparing each result with a model loaded on its own checks the numbers too, not just the calls:
// a switch that was listed but had no effect on the slot's model would show in the values.
TEST_F(EmbeddingCompute, LoadsOncePerIdAndSwitchesAdaptersOnlyWhenTheTaskChanges) {
  const std::vector<int64_t> ids = {72, 105, 33};
  struct Step {
    JinaV4Task task;
    // The whole list since the test began, not what this step adds; that is why the third step
    // repeats the second one's value.
    std::vector<JinaV4Task> switches_after;
  };
  const Step steps[] = {
      {JinaV4Task::Retrieval, {}},
      {JinaV4Task::Code, {JinaV4Task::Code}},
      {JinaV4Task::Code, {JinaV4Task::Code}},
      {JinaV4Task::Retrieval, {JinaV4Task::Code, JinaV4Task::Retrieval}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(jina::task_name(s.task)));
    auto out = compute_embeddings(job("jina", text(ids), s.task));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(switches, s.switches_after);
    const auto expected = reference(ids, s.task);
    const auto got = numbers(out->at(0).embedding);
    ASSERT_EQ(got.size(), expected.size());
    // Equal within four units in the last place, gtest's float rule. The trip through JSON costs
    // nothing, since a double holds any float exactly.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
  }
}

// The slot holds one model, found by its id. A new model may take the old one's place only once it
// has loaded; if the slot were emptied first, a single request with a bad folder would cost the
// next "jina" request a full load.
TEST_F(EmbeddingCompute, AFailedLoadOfAnotherIdKeepsTheLoadedModel) {
  ASSERT_TRUE(compute_embeddings(job("jina", text({1, 2}))).ok());
  EmbedJob missing = job("other", text({1, 2}));
  missing.model_dir = folder() / "nowhere";
  auto failed = compute_embeddings(std::move(missing));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, EmbedError::Kind::Unavailable);
  // Only the start is compared: the id asked for, then the category of the load error.
  EXPECT_TRUE(failed.error().message.starts_with("failed to load 'other': config: ")) << failed.error().message;
  ASSERT_TRUE(slot->model);
  EXPECT_EQ(slot->model->id, "jina");

  EXPECT_TRUE(compute_embeddings(job("jina", text({3}))).ok());
  EXPECT_EQ(loads, 2);  // the first load and the failed one, none for the old id
  // Another id replaces the slot's model.
  ASSERT_TRUE(compute_embeddings(job("copy", text({3}))).ok());
  // "copy" points at the same folder as "jina" and still loads again, which shows that the id
  // alone is compared.
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(slot->model->id, "copy");
}

// The slot may note a task as current only after the switch succeeded. Otherwise the second job
// would find TextMatching already noted, skip the switch and compute with the previous adapters.
TEST_F(EmbeddingCompute, AFailedTaskSwitchIsNotRecorded) {
  fail_switch = true;
  auto failed = compute_embeddings(job("jina", text({1}), JinaV4Task::TextMatching));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, EmbedError::Kind::Internal);
  // Built from three parts: the step that failed, the error's category, and the text the hook
  // returned.
  EXPECT_EQ(failed.error().message, "apply_task failed: model: adapter pair missing");
  fail_switch = false;
  ASSERT_TRUE(compute_embeddings(job("jina", text({1}), JinaV4Task::TextMatching)).ok());
  // Two entries for two jobs: the failed attempt and the repeat that the second job had to make.
  EXPECT_EQ(switches, (std::vector<JinaV4Task>{JinaV4Task::TextMatching, JinaV4Task::TextMatching}));
}

// Each input takes its own turn with neither the GPU mutex nor the slot held, so other work goes
// between two inputs; a refused turn ends the job with its answer, a cancelled request stops it.
TEST_F(EmbeddingCompute, EachInputTakesItsOwnTurnAndACancelledJobStops) {
  // Tries the lock from another thread, since calling `try_lock` on a `std::mutex` the calling
  // thread already owns is undefined, and the turn callback may run on the very thread that holds
  // it. Waiting for the result keeps the captured reference valid.
  auto held_elsewhere = [](auto& lock) {
    return std::async(std::launch::async, [&lock] {
             const bool got = lock.try_lock();
             if (got) lock.unlock();
             return !got;
           })
        .get();
  };
  struct Case {
    const char* name;
    std::optional<size_t> refuse_at;  // the turn answered with a 429
    std::optional<size_t> cancel_at;  // the turn during which the client leaves
    // Turns asked for, the refused one included. With three inputs, a refusal at turn 1 makes two;
    // a cancellation during turn 0 makes one, because the second input must not ask any more.
    size_t turns;
    std::optional<EmbedError::Kind> error;
  };
  const Case cases[] = {
      {"every input in its turn", std::nullopt, std::nullopt, 3, std::nullopt},
      {"a refused turn", 1, std::nullopt, 2, EmbedError::Kind::Refused},
      {"a cancelled request", std::nullopt, 0, 1, EmbedError::Kind::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedJob j = job("jina", TextInputs{{{1, 2}, {3}, {4, 5}}});
    size_t turns = 0;
    bool locks_held = false;
    // Copied before the job is moved away. Both copies must share one state, or cancelling this
    // one would not reach the job.
    common::CancelFlag cancel = j.cancel;
    j.take_turn = [&]() -> common::Result<EmbedTurn, HttpResponse> {
      // Turns count from 0, so `refuse_at` 1 means the second input.
      const size_t turn = turns++;
      // Once true it stays true, so one turn asked for with a lock held is enough to fail the
      // case.
      locks_held |= held_elsewhere(*gpu_mutex) || held_elsewhere(slot->lock);
      // An empty optional never equals a number, so the cases without a value never cancel or
      // refuse.
      if (c.cancel_at == turn) cancel.cancel();
      if (c.refuse_at == turn) {
        HttpResponse res;
        res.status = 429;
        res.body = "queue full";
        return common::fail(std::move(res));
      }
      return EmbedTurn(std::make_shared<int>(0));
    };
    auto out = compute_embeddings(std::move(j));
    EXPECT_EQ(turns, c.turns);
    EXPECT_FALSE(locks_held);
    if (!c.error) {
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(out->size(), 3u);
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, *c.error);
    if (*c.error == EmbedError::Kind::Refused) {
      // A refusal carries the complete HTTP answer, so the 429 can reach the client unchanged
      // instead of being rebuilt from a message.
      ASSERT_TRUE(out.error().answer);
      EXPECT_EQ(out.error().answer->status, 429);
    } else {
      EXPECT_EQ(out.error().message, "embedding request cancelled");
    }
  }
}

// Checks shape and length together. The full width is the model's hidden size, 32. Per token, four
// tokens give four rows of 8, and the size 12 passes only because it is ignored there: for a
// single vector it is refused.
TEST_F(EmbeddingCompute, TextVectorsAreUnitLengthTruncatedOrPerToken) {
  const std::vector<int64_t> ids = {72, 105, 33, 10};
  struct Case {
    const char* name;
    std::optional<uint64_t> dimensions;
    bool multivector;
    size_t vectors;  // 0: one single vector
    size_t width;
  };
  const Case cases[] = {
      {"full", std::nullopt, false, 0, 32},
      {"truncated", 16, false, 0, 16},
      {"per token, the size ignored", 12, true, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedJob j = job("jina", TextInputs{{ids, {5, 6}}});
    j.dimensions = c.dimensions;
    j.multivector = c.multivector;
    auto out = compute_embeddings(std::move(j));
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(1).index, 1u);
    const auto& e = out->at(0).embedding;
    // Brings both shapes to a list of rows: a single vector becomes the one row, a per-token
    // result is split into its rows.
    std::vector<nlohmann::ordered_json> rows = c.vectors == 0 ? std::vector<nlohmann::ordered_json>{e}
                                                              : std::vector<nlohmann::ordered_json>(e.begin(), e.end());
    if (c.vectors != 0) {
      EXPECT_EQ(rows.size(), c.vectors);
    }
    for (const auto& row : rows) {
      const auto v = numbers(row);
      EXPECT_EQ(v.size(), c.width);
      // Holds for the truncated vector as well, so scaling must come after the cut: the first 16
      // values of a unit vector of 32 are in general shorter than 1.
      EXPECT_NEAR(norm(v), 1.0, 1e-5);
    }
  }

  // base64 carries the same floats.
  EmbedJob as_float = job("jina", text(ids)), as_base64 = job("jina", text(ids));
  as_base64.base64 = true;
  const auto floats = numbers(compute_embeddings(std::move(as_float)).value()[0].embedding);
  const auto encoded = compute_embeddings(std::move(as_base64)).value()[0].embedding.get<std::string>();
  // An exact match over two separate computations, so the same input must give the same bits each
  // time.
  EXPECT_EQ(encoded, base64_embedding(floats));
}

// 12 is below the model's width and 64 above it, yet both get the same list of allowed sizes,
// which ends at the hidden size of 32. The last part breaks the image prompt instead and expects
// the other category.
TEST_F(EmbeddingCompute, TruncationRefusalsAreTheClientsOtherFailuresAreInternal) {
  struct Case {
    std::optional<uint64_t> dimensions;
    EmbedError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {12, EmbedError::Kind::BadRequest, "config: jina-v4: invalid truncate_dim 12; must be one of [8, 16, 32]"},
      {64, EmbedError::Kind::BadRequest, "config: jina-v4: invalid truncate_dim 64; must be one of [8, 16, 32]"},
  };
  for (const Case& c : cases) {
    EmbedJob j = job("jina", text({1, 2, 3}));
    j.dimensions = c.dimensions;
    auto out = compute_embeddings(std::move(j));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message, c.message);
  }
  // An image prompt without its start marker.
  auto model = jina::load_from_path(folder()).value();
  // Taken from the loaded model's config, so the prompt stays right if the folder's vocabulary
  // changes.
  const int64_t pad = model.config.image_token_id, end = model.config.vision_end_token_id;
  auto out = compute_embeddings(job("jina", ImageInputs{{5, pad, end}, {image_of(0.5f)}}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, EmbedError::Kind::Internal);
  EXPECT_EQ(out.error().message, "embed_single failed: model: jina-v4 image: no <|vision_start|> token");
}

// One prompt serves every image of a job, and each image gives its own entry in the result.
TEST_F(EmbeddingCompute, ImagesGiveOneVectorOrOnePerPromptToken) {
  auto model = jina::load_from_path(folder()).value();
  const std::vector<int64_t> prompt = {5, model.config.vision_start_token_id, model.config.image_token_id,
                                       model.config.vision_end_token_id, 7};
  EmbedJob single = job("jina", ImageInputs{prompt, {image_of(0.5f), image_of(1.5f)}});
  single.dimensions = 16;
  auto vectors = compute_embeddings(std::move(single));
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 2u);
  for (const auto& d : *vectors) {
    const auto v = numbers(d.embedding);
    EXPECT_EQ(v.size(), 16u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
  // Would fail if the pixels were ignored or the first image were used for both.
  EXPECT_NE(vectors->at(0).embedding, vectors->at(1).embedding);

  EmbedJob multi = job("jina", ImageInputs{prompt, {image_of(0.5f)}});
  multi.multivector = true;
  auto per_token = compute_embeddings(std::move(multi));
  ASSERT_TRUE(per_token.ok()) << per_token.error().message;
  // The placeholder stands for the image's 8 merged tokens: 4 + 8 tokens in all.
  ASSERT_EQ(per_token->at(0).embedding.size(), 12u);
  for (const auto& row : per_token->at(0).embedding) EXPECT_EQ(row.size(), 8u);
}

// Base64 carries each float's four bytes, low byte first: 1.0f is 0x3F800000, so 00 00 80 3F is
// encoded. Four bytes make 8 characters with two padding signs, eight bytes make 12 with one. In
// JSON, 0.1f appears as the double nearest to it in value, digits and all, and NaN and infinity
// become null because JSON has no number for them.
TEST(EmbeddingEncoding, FloatsAndBase64) {
  EXPECT_EQ(base64_embedding(std::vector<float>{1.0f}), "AACAPw==");
  EXPECT_EQ(base64_embedding(std::vector<float>{1.0f, -2.0f}), "AACAPwAAAMA=");
  const std::vector<float> values = {0.1f, 1.0f, NAN, INFINITY, -0.5f};
  EXPECT_EQ(common::json::dump(float_embedding(values)), "[0.10000000149011612,1.0,null,null,-0.5]");
}

// A truncation refusal keeps its text as it is, since the client can act on it. The other errors
// here get the "embed_single failed: " prefix and count as internal.
TEST(EmbeddingErrors, OnlyTruncationSizesAreTheClients) {
  struct Case {
    Error error;
    EmbedError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {Error::config("jina-v4: invalid truncate_dim 3; must be one of [8]"), EmbedError::Kind::BadRequest,
       "config: jina-v4: invalid truncate_dim 3; must be one of [8]"},
      {Error::config("jina-v4: truncate_dim 64 exceeds embedding dim 32"), EmbedError::Kind::BadRequest,
       "config: jina-v4: truncate_dim 64 exceeds embedding dim 32"},
      {Error::model("jina-v4 image: no <|vision_end|> token"), EmbedError::Kind::Internal,
       "embed_single failed: model: jina-v4 image: no <|vision_end|> token"},
      {Error::mlx("out of memory"), EmbedError::Kind::Internal, "embed_single failed: mlx: out of memory"},
  };
  for (const Case& c : cases) {
    const EmbedError e = classify_single_err(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace tessel::server::embeddings
