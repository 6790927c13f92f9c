#include "tessel/server/admission/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "tessel/metrics/schema.h"
#include "testkit/temp_dir.h"

namespace tessel::server::admission {
namespace {

using namespace std::chrono_literals;

ControllerSettings starting_depth(uint64_t max_queue_depth) {
  ControllerSettings settings;
  settings.max_queue_depth = max_queue_depth;
  return settings;
}

ControllerSettings for_type(std::string model_type, bool adaptive_prefill_chunk) {
  ControllerSettings settings;
  settings.model_type = std::move(model_type);
  settings.adaptive_prefill_chunk = adaptive_prefill_chunk;
  return settings;
}

// A controller on a manual clock, with its own prefill-chunk cell and an events table.
struct Fixture {
  testkit::TempDir dir{"tessel-admission"};
  std::filesystem::path db = dir / "runs.db";
  std::shared_ptr<metrics::EventRecorder> recorder =
      metrics::EventRecorder::open_at("run-admission", metrics::MetricsMode::Events, db).value();
  async::ManualClock clock;
  std::atomic<size_t> chunk{0};

  std::unique_ptr<AdmissionController> make(ControllerSettings settings = {}) {
    settings.recorder = recorder;
    return std::make_unique<AdmissionController>(std::move(settings), clock, &chunk);
  }

  // Fills the whole window with requests of one shape, so the estimates are exactly these.
  static void load(AdmissionController& c, uint64_t ttft_ms, double itl_ms, uint64_t prompt_tokens = 100) {
    for (size_t i = 0; i < Regressor::kWindow; ++i) c.record_step({prompt_tokens, 0, ttft_ms, itl_ms, 16, 0, 0});
  }

  // The next evaluation, 5 s after the last.
  void evaluate(AdmissionController& c) {
    clock.advance(kEvaluationGate);
    c.tick();
  }

  struct Event {
    std::string op;
    double value;
    std::string notes;
  };
  std::vector<Event> events() {
    auto conn = std::move(metrics::schema::open(db).value());
    auto stmt = std::move(
        conn.prepare("SELECT op, value, notes FROM events WHERE stage = 'admission_ctrl' AND model_path = 'server' "
                     "AND quant_mode = 'n/a' AND value_unit = 'ms' ORDER BY id")
            .value());
    std::vector<Event> out;
    while (stmt.step().value()) out.push_back({stmt.text(0), stmt.real(1), stmt.text(2)});
    return out;
  }
};

// The whole request as predicted (first token + max_tokens × time between tokens) against
// twice the whole request as targeted (500 ms + max_tokens × 50 ms).
TEST(AdmissionController, RefusesOnlyWhatItsWholeRequestEstimateSaysIsTooSlow) {
  struct Row {
    uint64_t ttft_ms;
    double itl_ms;
    uint64_t max_tokens;
    bool admitted;
  };
  const Row rows[] = {
      {1000, 50, 0, true},      // exactly twice the first-token target
      {1001, 50, 0, false},     // just above
      {0, 110, 100, true},      // 11000 against 11000
      {0, 111, 100, false},     // 11100 against 11000
      {200, 30, 1000, true},    // a fast decoder with a long answer: 30200 against 101000
      {5000, 20, 4096, true},   // slow prefill, fast decode, long budget: within the whole bound
      {5000, 20, 10, false},    // the same server with a short budget: the prefill dominates
  };
  for (const Row& row : rows) {
    Fixture f;
    auto c = f.make();
    EXPECT_FALSE(c->check_admission(100, 0, row.max_tokens)) << "no samples: pass-through";
    Fixture::load(*c, row.ttft_ms, row.itl_ms);
    const auto refusal = c->check_admission(100, 0, row.max_tokens);
    EXPECT_EQ(!refusal.has_value(), row.admitted) << row.ttft_ms << " ms + " << row.max_tokens << " × " << row.itl_ms;
    if (refusal) {
      EXPECT_EQ(as_str(*refusal), "admission_anticipatory_503");
    }
  }
}

TEST(AdmissionController, NeedsFourSamplesOfEachKindAndLearnsNoSpacingFromSingleTokens) {
  Fixture f;
  auto c = f.make();
  for (int i = 0; i < 3; ++i) c->record_step({100, 0, 9000, 900, 16, 0, 0});
  EXPECT_FALSE(c->check_admission(100, 0, 16)) << "three samples admit anything";
  for (int i = 0; i < 10; ++i) c->record_step({100, 0, 9000, 0, 1, 0, 0});  // one token each
  EXPECT_EQ(c->window(), 3u);
  EXPECT_FALSE(c->check_admission(100, 0, 16));
  c->record_step({100, 0, 9000, 900, 2, 0, 0});
  EXPECT_TRUE(c->check_admission(100, 0, 16));

  // The evaluation of a window of three: an insufficient-data event with zeros.
  Fixture g;
  auto d = g.make();
  for (int i = 0; i < 3; ++i) d->record_step({100, 0, 10, 5, 16, 0, 0});
  g.evaluate(*d);
  const auto events = g.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].op, "admission_insufficient_data");
  EXPECT_EQ(events[0].value, 0.0);
  EXPECT_EQ(events[0].notes,
            R"({"depth":64,"est_itl_ms":0.0,"itl_target_ms":0.0,"window":3,"reason":"admission_insufficient_data"})");
}

// A burst that made it refuse everything: it learns nothing new while it refuses, but the
// burst's samples age out and it admits again; the requests it then serves teach it the new
// load.
TEST(AdmissionController, AdmitsAgainOnceTheBurstHasAgedOut) {
  Fixture f;
  auto c = f.make(starting_depth(4));
  Fixture::load(*c, 8000, 200);
  for (int i = 0; i < 3; ++i) f.evaluate(*c);
  EXPECT_EQ(c->queue_depth(), 3u);
  for (auto age = 15s; age < kSampleMaxAge; age += 5s) {  // still refusing: nothing new is learned
    EXPECT_TRUE(c->check_admission(100, 0, 256)) << age.count();
    f.clock.advance(5s);
  }
  f.clock.advance(1ms);
  EXPECT_FALSE(c->check_admission(100, 0, 256)) << "the burst has aged out";
  f.evaluate(*c);
  EXPECT_EQ(f.events().back().op, "admission_insufficient_data");
  EXPECT_EQ(c->queue_depth(), 3u) << "no data, no move";

  for (int i = 0; i < 8; ++i) c->record_step({100, 0, 150, 20, 64, 0, 0});
  EXPECT_FALSE(c->check_admission(100, 0, 256));
  f.evaluate(*c);
  EXPECT_EQ(f.events().back().op, "admission_scale_up");
  EXPECT_EQ(c->queue_depth(), 4u);
}

TEST(AdmissionController, MovesTheDepthAfterThreeOverloadsOrBelowTheDeadband) {
  Fixture f;
  auto c = f.make(starting_depth(3));  // ITL target 50 ms
  struct Step {
    double itl_ms;
    const char* reason;
    uint64_t depth;
  };
  const Step steps[] = {
      {60, "admission_no_change", 3}, {60, "admission_no_change", 3}, {60, "admission_scale_down", 2},
      {60, "admission_no_change", 2}, {45, "admission_no_change", 2},  // in the deadband: the count restarts
      {60, "admission_no_change", 2}, {60, "admission_no_change", 2}, {60, "admission_scale_down", 1},
      {60, "admission_no_change", 1}, {60, "admission_no_change", 1}, {60, "admission_no_change", 1},
      {60, "admission_no_change", 1},  // at depth 1 the hold gate keeps counting
      {40, "admission_no_change", 1},  // exactly 0.8 × target
      {30, "admission_scale_up", 2},   {30, "admission_scale_up", 3},
  };
  for (const Step& step : steps) {
    Fixture::load(*c, 100, step.itl_ms);
    f.evaluate(*c);
    EXPECT_EQ(f.events().back().op, step.reason) << step.itl_ms;
    EXPECT_EQ(c->queue_depth(), step.depth) << step.itl_ms;
  }
  EXPECT_EQ(f.events().back().notes,
            R"({"depth":3,"est_itl_ms":30.0,"itl_target_ms":50.0,"window":64,"reason":"admission_scale_up"})");
  EXPECT_EQ(f.events().back().value, 30.0);
}

TEST(AdmissionController, EvaluatesOnlyEveryFiveSecondsAndStartsWithinBounds) {
  Fixture f;
  auto c = f.make(starting_depth(256));
  Fixture::load(*c, 100, 10);
  f.clock.advance(kEvaluationGate - 1ms);
  c->tick();
  EXPECT_TRUE(f.events().empty());
  f.clock.advance(1ms);
  c->tick();
  c->tick();
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(f.events()[0].op, "admission_no_change") << "256 is the ceiling";
  EXPECT_EQ(c->queue_depth(), 256u);

  for (const auto& [configured, start] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 1}, {300, 256}, {1000, 256}}) {
    EXPECT_EQ(f.make(starting_depth(configured))->queue_depth(), start) << configured;
  }
}

TEST(AdmissionController, MovesThePrefillChunkOnlyWhenAsked) {
  struct Row {
    size_t start;        // the override cell before; 0: none
    const char* env;     // TESSEL_PREFILL_CHUNK
    double itl_ms;       // every evaluation's estimate (target 50)
    int evaluations;
    size_t end;
  };
  const Row rows[] = {
      {40, nullptr, 60, 3, 32},    {40, nullptr, 60, 6, 32},    {2048, nullptr, 20, 1, 2048},
      {1500, nullptr, 20, 1, 2048}, {0, "4096", 60, 3, 2048},   {0, nullptr, 60, 2, 0},
      {0, nullptr, 20, 1, 384},     // qwen3's 256 grown by half
      {100, nullptr, 45, 4, 100},   // the deadband holds
  };
  for (const Row& row : rows) {
    testkit::ScopedEnv env("TESSEL_PREFILL_CHUNK", row.env);
    Fixture f;
    f.chunk = row.start;
    auto c = f.make(for_type("qwen3", true));
    for (int i = 0; i < row.evaluations; ++i) {
      Fixture::load(*c, 100, row.itl_ms);
      f.evaluate(*c);
    }
    EXPECT_EQ(f.chunk.load(), row.end) << row.start << " after " << row.evaluations << " at " << row.itl_ms;
  }

  Fixture f;
  f.chunk = 512;
  auto c = f.make(for_type("qwen3", false));
  for (double itl : {60.0, 60.0, 60.0, 10.0}) {
    Fixture::load(*c, 100, itl);
    f.evaluate(*c);
  }
  EXPECT_EQ(f.chunk.load(), 512u) << "without --adaptive-prefill-chunk";
}

TEST(ModelTypeForArchitecture, NamesThePrefillChunkTableRow) {
  const std::pair<const char*, const char*> rows[] = {
      {"Gemma4ForConditionalGeneration", "gemma4"}, {"Gemma4UnifiedForConditionalGeneration", "gemma4"},
      {"Qwen3_5ForConditionalGeneration", "qwen3_5_moe"}, {"Qwen3VLMoeForConditionalGeneration", "qwen3_vl_moe"},
      {"BitNetForCausalLM", "bitnet"}, {"LlamaForCausalLM", "qwen2"}, {"MistralForCausalLM", ""}, {"", ""},
  };
  for (const auto& [architecture, type] : rows) EXPECT_EQ(model_type_for_architecture(architecture), type) << architecture;
}

TEST(AdmissionController, TickThreadEvaluatesOnTheOneSecondGridAndStopsWithItsHandle) {
  Fixture f;
  ControllerSettings settings;
  settings.recorder = f.recorder;
  auto spawned = spawn_controller_task(settings, f.clock);
  for (int i = 0; i < 4; ++i) spawned.controller->record_step({100, 0, 100, 10, 16, 0, 0});
  auto wait_for_events = [&](size_t count) {
    for (int i = 0; i < 1000 && f.events().size() < count; ++i) std::this_thread::sleep_for(2ms);
    return f.events().size();
  };
  for (int second = 1; second < 5; ++second) f.clock.advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.events().empty()) << "no evaluation before 5 s";
  f.clock.advance(1s);
  EXPECT_EQ(wait_for_events(1), 1u);
  for (int second = 0; second < 5; ++second) f.clock.advance(1s);
  EXPECT_EQ(wait_for_events(2), 2u);
  EXPECT_EQ(f.events()[0].op, "admission_scale_up");
  EXPECT_EQ(spawned.controller->queue_depth(), 66u);

  spawned.task.reset();  // stops and joins the thread
  f.clock.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.events().size(), 2u);
}

}  // namespace
}  // namespace tessel::server::admission
