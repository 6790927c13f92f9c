/*
 * Checks the smoke verdict on step lists written by hand, then runs the whole probe on tiny
 * generated models. steps_of supplies ids and pieces, and classify_smoke turns them into a kind
 * with its details. The probe tests write folders with a tokenizer, because the probe is given the
 * folder besides the loaded model. They rule out only the NaN verdict, as the text a tiny model
 * produces is not what they test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/smoke.h"
#include "testkit/model_folder.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

// Sets just the id and the piece. Other fields keep their defaults, and a test that needs NaNs
// sets nan_count on the returned steps.
std::vector<ProbeStep> steps_of(const std::vector<std::pair<uint32_t, std::string>>& items) {
  std::vector<ProbeStep> out;
  for (const auto& [id, piece] : items) {
    ProbeStep s;
    s.token_id = id;
    s.piece = piece;
    out.push_back(s);
  }
  return out;
}

const std::string kMarker = "\xE2\x96\x81";

}  // namespace

TEST(SmokeVerdict, ClassifiesTheSpecifiedRuns) {
  using K = SmokeVerdict::Kind;
  EXPECT_EQ(classify_smoke({}).reason, "only 0 step(s) generated");
  auto one = steps_of({{1, "a"}});
  EXPECT_EQ(classify_smoke(one).kind, K::Inconclusive);
  // NaNs are judged before length: the same single step that was Inconclusive becomes BrokenNan.
  one[0].nan_count = 3;
  EXPECT_EQ(classify_smoke(one).kind, K::BrokenNan);

  auto loop_then_nan = steps_of({{4, "x"}, {4, "x"}, {4, "x"}, {4, "x"}, {4, "x"}, {4, "x"}, {4, "x"}});
  // The run is also a loop of one token, yet the NaN wins. at_step counts from 0, so the sixth
  // step is reported as 5.
  loop_then_nan[5].nan_count = 1;
  auto v = classify_smoke(loop_then_nan);
  EXPECT_EQ(v.kind, K::BrokenNan);
  EXPECT_EQ(v.at_step, 5u);

  EXPECT_EQ(classify_smoke(steps_of({{1, "A"}, {1, "A"}, {1, "A"}, {1, "A"}, {1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}})).kind,
            K::Ok);
  // An ordinary word breaks the run at 6 of 8 steps, while the 5 of 8 just above still passes.
  // distinct_ids counts 8, 9 and 1.
  v = classify_smoke(steps_of({{8, "x"}, {9, "y"}, {1, "word"}, {1, "word"}, {1, "word"}, {1, "word"}, {1, "word"}, {1, "word"}}));
  EXPECT_EQ(v.kind, K::BrokenPunctLoop);
  EXPECT_EQ(v.dominant_piece, "word");
  EXPECT_EQ(v.distinct_ids, 3u);

  // For a comma 5 of 8 steps is enough, even when they are not in a row, with or without kMarker
  // in front. The same pattern with "ok" below passes.
  for (const std::string& piece : {std::string(","), kMarker + ","}) {
    v = classify_smoke(steps_of({{1, piece}, {2, "b"}, {1, piece}, {2, "b"}, {1, piece}, {2, "b"}, {1, piece}, {1, piece}}));
    EXPECT_EQ(v.kind, K::BrokenPunctLoop);
    EXPECT_EQ(v.dominant_piece, piece);
    EXPECT_EQ(v.distinct_ids, 2u);
  }
  EXPECT_EQ(classify_smoke(steps_of({{1, "ok"}, {2, "b"}, {1, "ok"}, {2, "b"}, {1, "ok"}, {2, "b"}, {1, "ok"}, {1, "ok"}})).kind,
            K::Ok);
  // Repeats are counted by piece, not by id: no id occurs more than twice here, but "a" fills 6 of
  // 8 steps.
  v = classify_smoke(steps_of({{1, "a"}, {2, "a"}, {3, "a"}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "bb"}, {5, "cc"}}));
  EXPECT_EQ(v.kind, K::BrokenPunctLoop);
  EXPECT_EQ(v.dominant_piece, "a");
}

TEST(SmokeProbe, ResolvesBosAndRunsOnATinyModel) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);

  auto bos = resolve_bos_id(folder.dir);
  ASSERT_TRUE(bos.ok()) << bos.error().display();
  auto tok = tokenizer::Tokenizer::from_file(folder.dir / "tokenizer.json");
  ASSERT_TRUE(tok.ok());
  auto prompt = smoke_prompt_ids(**tok, *bos);
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt->front(), *bos);
  EXPECT_GT(prompt->size(), 1u);

  auto model = load_model(folder.dir, false);
  ASSERT_TRUE(model.ok()) << model.error().display();
  auto verdict = run_smoke_probe(*model, folder.dir, mlx::Device::Cpu, std::nullopt, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(verdict.ok()) << verdict.error().display();
  EXPECT_NE(verdict->kind, SmokeVerdict::Kind::BrokenNan);

  // A bos_token the tokenizer does not know, given as an object, is tried first and skipped.
  std::ofstream(folder.dir / "tokenizer_config.json") << R"({"bos_token": {"content": "<nope>"}, "eos_token": 5})";
  bos = resolve_bos_id(folder.dir);
  ASSERT_TRUE(bos.ok());
  EXPECT_EQ(*(*tok)->id_to_token(*bos), "<|im_start|>");
  // Unreadable JSON is an error and does not fall back to another token. The temporary stream
  // closes at the end of the statement, so the text is on disk before resolve_bos_id reads it.
  std::ofstream(folder.dir / "tokenizer_config.json") << "{not json";
  ASSERT_ERROR_AND_MOVE(failure1, resolve_bos_id(folder.dir));
  // rfind with position 0 tests for a prefix, since the rest of the message is the detail of the
  // failure.
  EXPECT_EQ(failure1.display().rfind("model: malformed tokenizer_config.json: ", 0), 0u);
}

// The hybrid family's loop serves the probe like every other family's.
TEST(SmokeProbe, RunsOnTheHybridFamily) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3_5Moe;
  recipe.tokenizer = true;
  auto folder = testkit::write_model_folder(tmp.path() / "hybrid", recipe);
  auto model = load_model(folder.dir, false);
  ASSERT_TRUE(model.ok()) << model.error().display();
  auto verdict = run_smoke_probe(*model, folder.dir, mlx::Device::Cpu, std::nullopt, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(verdict.ok()) << verdict.error().display();
  EXPECT_NE(verdict->kind, SmokeVerdict::Kind::BrokenNan);
}
