#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::models {
namespace {

constexpr int32_t kVocab = 8;
constexpr uint32_t kEos = 7;

uint32_t read_id(const mlx::Array& a) {
  const auto bytes = a.to_bytes().value();
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);
  return id;
}

// A scripted model: call k returns logits whose maximum is script[k], and every call is
// written to the shared event trace as "F<input>".
struct FakeModel {
  std::vector<uint32_t> script;
  std::vector<std::string>* trace;
  size_t calls = 0;

  Result<mlx::Array> operator()(const mlx::Array& token) {
    trace->push_back("F" + std::to_string(read_id(token)));
    std::vector<float> logits(kVocab, 0.0f);
    logits[script.at(calls++)] = 5.0f;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(logits.data()), logits.size() * 4);
    return mlx::Array::from_bytes(bytes, {1, 1, kVocab}, mlx::Dtype::F32);
  }
};

// Records masks asked and tokens advanced; allows `allowed` only when it is set.
class TraceConstraint final : public ConstraintEngine {
 public:
  TraceConstraint(std::vector<std::string>* trace, std::optional<uint32_t> allowed) : trace_(trace), allowed_(allowed) {}
  std::string debug() const override { return "TraceConstraint"; }
  std::span<const uint8_t> step_mask(size_t vocab) override {
    trace_->push_back("M");
    mask_.assign(vocab, allowed_ ? 0 : 1);
    if (allowed_) mask_[*allowed_] = 1;
    return mask_;
  }
  void advance(uint32_t id) override { trace_->push_back("A" + std::to_string(id)); }
  bool finished() const override { return false; }

 private:
  std::vector<std::string>* trace_;
  std::optional<uint32_t> allowed_;
  std::vector<uint8_t> mask_;
};

struct DecodeRun {
  std::vector<std::string> trace;
  std::vector<ProbeStep> steps;
  std::vector<uint32_t> history{1};
  SamplingParams sampling;
  PenaltyParams penalties;
  Pcg32 rng = Pcg32::seeded(std::nullopt);
  std::optional<TraceConstraint> constraint;
  // token id -> forced id returned by the callback
  std::vector<std::pair<uint32_t, uint32_t>> forces;
  // the callback cancels the generation when it reports this id
  std::optional<uint32_t> cancel_on;
  std::atomic<bool> cancel{false};

  Result<DecodeStats> go(std::vector<uint32_t> script, uint32_t n_tokens,
                         std::optional<uint32_t> first_forced = std::nullopt) {
    StepCallback callback = [this](const ProbeStep& step) -> std::optional<uint32_t> {
      trace.push_back("E" + std::to_string(step.token_id));
      if (cancel_on == step.token_id) cancel = true;
      for (auto [on, forced] : forces) {
        if (on == step.token_id) return forced;
      }
      return std::nullopt;
    };
    DecodeContext ctx;
    ctx.constraint = constraint ? &*constraint : nullptr;
    ctx.eos_ids = {kEos};
    ctx.on_step = &callback;
    ctx.arch = "Qwen3ForCausalLM";
    ctx.n_tokens = n_tokens;
    ctx.sampling = &sampling;
    ctx.rng = &rng;
    ctx.penalties = &penalties;
    ctx.history = &history;
    ctx.vocab_size = kVocab;
    ctx.device = mlx::Device::Cpu;
    ctx.resolve_pieces = true;
    ctx.cancel = &cancel;
    FakeModel model{std::move(script), &trace};
    return pipelined_decode(ctx, 1, steps, [&](const mlx::Array& t) { return model(t); }, first_forced);
  }

  std::vector<uint32_t> emitted() const {
    std::vector<uint32_t> ids;
    for (const auto& s : steps) ids.push_back(s.token_id);
    return ids;
  }
};

std::string joined(const std::vector<std::string>& trace) {
  std::string out;
  for (const auto& t : trace) out += (out.empty() ? "" : " ") + t;
  return out;
}

TEST(PipelinedDecode, GreedyRunsOneStepAhead) {
  DecodeRun run;
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  const auto stats = run.go({2, 3, 4, 5}, 4).value();
  // Each token is reported during the next step, after that step's forward was issued; the
  // last one by the drain.
  EXPECT_EQ(joined(run.trace), "F1 F2 E2 F3 E3 E4");
  EXPECT_EQ(stats.n_steps, 3u);
  EXPECT_EQ(run.history, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(run.steps[0].piece, "<unk:2>");
  const auto emits = logs.find("decode step (pipelined emit)");
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(*emits[0].field("step"), "1");
  EXPECT_EQ(*emits[0].field("token_id"), "2");
}

TEST(PipelinedDecode, SynchronousPathReportsBeforeTheNextMask) {
  DecodeRun run;
  run.constraint.emplace(&run.trace, std::nullopt);
  const auto stats = run.go({2, 3, 4, 5}, 4).value();
  EXPECT_EQ(joined(run.trace), "F1 M F2 A2 E2 M F3 A3 E3 M A4 E4");
  EXPECT_EQ(stats.n_steps, 3u);
}

TEST(PipelinedDecode, BudgetEdges) {
  for (uint32_t n : {0u, 1u}) {
    DecodeRun run;
    const auto stats = run.go({2}, n).value();
    EXPECT_TRUE(run.steps.empty());
    EXPECT_EQ(stats.n_steps, 0u);
    EXPECT_EQ(stats.step_ns, 0u);
  }
  DecodeRun two;
  EXPECT_EQ(two.go({2}, 2).value().n_steps, 1u);
  EXPECT_EQ(two.emitted(), (std::vector<uint32_t>{2}));
}

TEST(PipelinedDecode, StopTokens) {
  struct Case {
    const char* name;
    bool constrained;
    std::string trace;
    uint32_t n_steps;
    const char* log_message;
  };
  const std::vector<Case> cases = {
      // The device path sees the end token one step late, after a discarded forward.
      {"device path", false, "F1 F2 E2 F7 E7", 3, "EOS emitted, stopping decode loop"},
      {"synchronous path", true, "F1 M F2 A2 E2 M F7 A7 E7", 2, "EOS emitted (pre-drain, masked), stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture logs;
    common::set_min_log_level(common::LogLevel::Debug);
    DecodeRun run;
    if (c.constrained) run.constraint.emplace(&run.trace, std::nullopt);
    const auto stats = run.go({2, kEos, 5, 5, 5}, 10).value();
    EXPECT_EQ(joined(run.trace), c.trace);
    EXPECT_EQ(stats.n_steps, c.n_steps);
    EXPECT_EQ(run.emitted(), (std::vector<uint32_t>{2, kEos}));
    const auto stop = logs.find(c.log_message);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(*stop[0].field("step"), "2");
  }
  // The drain's token is not tested for end of sequence, and its forced id is ignored.
  DecodeRun drain;
  drain.forces = {{kEos, 3}};
  drain.go({2, kEos}, 3).value();
  EXPECT_EQ(joined(drain.trace), "F1 F2 E2 E7");
}

TEST(PipelinedDecode, ForcedTokens) {
  for (bool constrained : {false, true}) {
    SCOPED_TRACE(constrained ? "synchronous" : "device");
    DecodeRun run;
    if (constrained) run.constraint.emplace(&run.trace, std::nullopt);
    run.sampling.top_logprobs = constrained ? 2 : 0;
    run.forces = {{3, 6}};
    run.go({2, 3, 4, 5, 5}, 5).value();
    // 4 was chosen for the position after 3 but is replaced by the forced 6, which is fed to
    // the model and reported one step later.
    EXPECT_EQ(run.emitted(), (std::vector<uint32_t>{2, 3, 6, 5}));
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "F6"), run.trace.end());
    if (constrained) {
      EXPECT_TRUE(run.steps[1].logprobs.has_value());
      EXPECT_FALSE(run.steps[2].logprobs.has_value()) << "a forced token carries no log-probabilities";
      EXPECT_TRUE(run.steps[3].logprobs.has_value());
    }
  }
  // The callback's answer to the family's first token (a thinking budget of 0) is honoured too:
  // the model still reads the first token, and the forced id follows it.
  for (bool constrained : {false, true}) {
    DecodeRun first;
    if (constrained) first.constraint.emplace(&first.trace, std::nullopt);
    first.go({2, 3, 4, 5}, 4, 6).value();
    EXPECT_EQ(first.emitted(), (std::vector<uint32_t>{6, 3, 4}));
    EXPECT_EQ(first.trace[0], "F1");
  }
  // A forced end token ends the loop when it is reported.
  DecodeRun eos;
  eos.forces = {{2, kEos}};
  eos.go({2, 3, 4, 5, 5}, 10).value();
  EXPECT_EQ(eos.emitted(), (std::vector<uint32_t>{2, kEos}));
}

// A caller that has what it needs (a stop string matched, the client went away) ends the
// loop after the token it was just given, on both paths.
TEST(PipelinedDecode, CancelEndsTheLoopAfterTheReportedToken) {
  for (bool constrained : {false, true}) {
    SCOPED_TRACE(constrained ? "synchronous" : "device");
    common::LogCapture logs;
    common::set_min_log_level(common::LogLevel::Debug);
    DecodeRun run;
    if (constrained) run.constraint.emplace(&run.trace, std::nullopt);
    run.cancel_on = 3;
    run.go({2, 3, 4, 5, 5, 5}, 10).value();
    EXPECT_EQ(run.emitted(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(logs.find("generation cancelled by the caller, stopping decode loop").size(), 1u);
  }
}

TEST(PipelinedDecode, ConstraintMaskSteersTheChoice) {
  DecodeRun run;
  run.constraint.emplace(&run.trace, 4u);
  run.go({2, 3, 5, 6}, 4).value();
  EXPECT_EQ(run.emitted(), (std::vector<uint32_t>{4, 4, 4}));
  // Penalties with the mask go through the host arg-max and keep the mask.
  DecodeRun penalised;
  penalised.constraint.emplace(&penalised.trace, 4u);
  penalised.penalties.repetition_penalty = 2.0f;
  penalised.go({2, 3, 5, 6}, 3).value();
  EXPECT_EQ(penalised.emitted(), (std::vector<uint32_t>{4, 4}));
}

TEST(PipelinedDecode, LogprobsOnEveryReportedStep) {
  DecodeRun run;
  run.sampling.top_logprobs = 5;
  run.go({2, 3, 4}, 4).value();
  ASSERT_EQ(run.steps.size(), 3u);
  for (const auto& step : run.steps) {
    ASSERT_TRUE(step.logprobs.has_value());
    ASSERT_EQ(step.logprobs->top.size(), 5u);
    EXPECT_EQ(step.logprobs->top[0].first, step.token_id);
    EXPECT_EQ(step.logprobs->token_id, step.token_id);
    EXPECT_FLOAT_EQ(step.logprobs->logprob, step.logprobs->top[0].second);
  }
}

TEST(PipelinedDecode, ForwardFailureIsLoggedAndReturned) {
  common::LogCapture logs;
  std::vector<ProbeStep> steps;
  std::vector<uint32_t> history{1};
  SamplingParams sampling;
  PenaltyParams penalties;
  auto rng = Pcg32::seeded(1);
  StepCallback callback = [](const ProbeStep&) { return std::optional<uint32_t>{}; };
  DecodeContext ctx;
  ctx.on_step = &callback;
  ctx.arch = "Gemma4ForConditionalGeneration";
  ctx.n_tokens = 5;
  ctx.sampling = &sampling;
  ctx.rng = &rng;
  ctx.penalties = &penalties;
  ctx.history = &history;
  ctx.vocab_size = kVocab;
  ctx.device = mlx::Device::Cpu;
  auto result = pipelined_decode(ctx, 1, steps, [](const mlx::Array&) -> Result<mlx::Array> {
    return common::fail(Error::other("boom"));
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "other: boom");
  const auto events = logs.find("decode step failed, aborting generation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("step"), "1");
  EXPECT_EQ(*events[0].field("emitted"), "0");
}

}  // namespace
}  // namespace tessel::models
