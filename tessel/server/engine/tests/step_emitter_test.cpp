/*
 * Feeds a StepEmitter one made-up step at a time and checks what comes out of its channel. A
 * Harness holds both channel ends, the tokenizer and the emitter; feed passes a token id to
 * on_step and hands back the id the emitter wants forced, if there is one, while received drains
 * what has been sent so far. Settings are moved into the emitter when the Harness is built, so a
 * test fills them in first and keeps its own copy of any shared pointer it wants to look at later.
 */
#include "tessel/server/engine/step_emitter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/log.h"
#include "engine_fixtures.h"

namespace tessel::server::engine {
namespace {

using namespace testing;

// The step carries no log probabilities; a test that needs them sets them on the returned step and
// calls on_step itself.
models::ProbeStep step_of(uint32_t id) {
  models::ProbeStep step;
  step.token_id = id;
  return step;
}

// The emitter is declared last, so it is destroyed before the tokenizer and the channel it was
// built from. The channel has room for 64 items and no test sends that many before draining, so a
// full channel plays no part here.
struct Harness {
  std::pair<TokenSender, TokenStream> channel = async::make_channel<GenerationItem>(64);
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer = marker_tokenizer();
  std::optional<StepEmitter> emitter;

  explicit Harness(StepEmitterSettings settings) {
    // Replaces whatever kind the caller set, so every test decodes with the same kind.
    settings.tokenizer_kind = TokenizerKind::ByteLevel;
    emitter.emplace(*tokenizer, channel.first, std::move(settings));
  }
  std::optional<uint32_t> feed(uint32_t id) { return emitter->on_step(step_of(id)); }
  // Takes items out of the channel, so a second call returns only what was sent after the first.
  // std::get throws on an item that is not a GenerationToken, which fails the test instead of
  // skipping the item.
  std::vector<GenerationToken> received() {
    std::vector<GenerationToken> out;
    while (auto item = channel.second.try_receive()) out.push_back(std::get<GenerationToken>(std::move(*item)));
    return out;
  }
};

// With `enable` unset the stream starts inside the reasoning part, with no opening marker fed;
// several tests below rely on this. `budget` is the number of reasoning tokens let through before
// the closing token is forced.
std::optional<ThinkSplitter> think_tags(std::optional<bool> enable = std::nullopt,
                                        std::optional<uint32_t> budget = std::nullopt) {
  return ThinkSplitter::for_style(1, enable, budget, std::nullopt, std::nullopt).value();
}

TEST(StepEmitter, MarkerTokensTheDetokenizerSkipsPassAsTheirText) {
  struct Case {
    const char* name;
    bool tool_markers;
    bool splitter;
    uint32_t id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"tool marker with tools", true, false, kToolCall, "<|tool_call>"},
      {"tool marker without tools", false, false, kToolCall, ""},
      {"reasoning marker without a splitter", false, false, kThinkClose, ""},
      {"other special tokens stay empty", true, true, kEndOfText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepEmitterSettings settings;
    settings.tool_markers = c.tool_markers;
    if (c.splitter) settings.splitter = think_tags(false);
    Harness h(std::move(settings));
    h.feed(c.id);
    const auto tokens = h.received();
    // A token whose text is empty is still sent, so each step gives the reader one item with its
    // id.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].text, c.text);
    EXPECT_EQ(tokens[0].token_id, c.id);
    EXPECT_FALSE(tokens[0].is_final);
  }
}

TEST(StepEmitter, ReasoningIsSplitAndTheConstraintFlagFollowsIt) {
  StepEmitterSettings settings;
  settings.splitter = think_tags();
  settings.thinking_flag = std::make_shared<std::atomic<bool>>(true);
  // Copied before the settings move into the harness; both pointers share one atomic, so the test
  // sees the emitter's writes.
  auto flag = settings.thinking_flag;
  Harness h(std::move(settings));
  std::vector<bool> flags;
  // The flag is read after each step. It drops on the step that carries the closing marker, not on
  // the one after it, which gives true, false, false, false for h, marker, o, k.
  for (uint32_t id : {uint32_t{'h'}, kThinkClose, uint32_t{'o'}, uint32_t{'k'}}) {
    h.feed(id);
    flags.push_back(flag->load());
  }
  const auto tokens = h.received();
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].text, "h");
  EXPECT_TRUE(tokens[0].is_thinking);
  EXPECT_EQ(tokens[1].text, "") << "the closing marker is removed";
  EXPECT_FALSE(tokens[1].is_thinking);
  // The two texts are compared joined, so the test does not depend on which of the two tokens
  // carries which letter.
  EXPECT_EQ(tokens[2].text + tokens[3].text, "ok");
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false}));
}

TEST(StepEmitter, LogProbabilitiesAreResolvedToText) {
  Harness h(StepEmitterSettings{});
  models::ProbeStep step = step_of('a');
  // The alternatives come first as pairs of id and log probability, then the chosen id with its
  // own value. The emitter turns the ids into text, and a marker keeps its text here: kThinkOpen
  // shows as "<think>".
  step.logprobs = models::StepLogprobs{{{'a', -0.1f}, {kThinkOpen, -2.5f}}, 'a', -0.1f};
  h.emitter->on_step(step);
  const auto tokens = h.received();
  ASSERT_EQ(tokens.size(), 1u);
  ASSERT_TRUE(tokens[0].logprob.has_value());
  EXPECT_EQ(tokens[0].logprob->token, "a");
  EXPECT_FLOAT_EQ(tokens[0].logprob->logprob, -0.1f);
  ASSERT_EQ(tokens[0].logprob->top_logprobs.size(), 2u);
  EXPECT_EQ(tokens[0].logprob->top_logprobs[1].token, "<think>");
  EXPECT_FALSE(h.received().size());
  h.feed('b');
  EXPECT_FALSE(h.received()[0].logprob.has_value());
}

// tessel's --log verbose installs a subscriber that lets trace events through and leaves the
// process's minimum level as it was: the per-token event must reach that subscriber.
TEST(StepEmitter, PerTokenTraceEventsReachAVerboseSubscriber) {
  // Lets every level through and counts only the exact per-token message, so other log lines
  // cannot change the count.
  struct Recorder : common::LogSubscriber {
    std::atomic<int> sent{0};
    std::optional<common::LogLevel> max_level() const override { return common::LogLevel::Trace; }
    bool enabled(common::LogLevel, std::string_view) const override { return true; }
    void emit(const common::LogEvent& event) override {
      if (event.message == "generate: step_fn sending token") ++sent;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(common::install_log_subscriber(recorder)) << "this process has a log subscriber already";
  Harness h(StepEmitterSettings{});
  h.feed('a');
  h.feed('b');
  EXPECT_EQ(recorder->sent.load(), 2);
}

// With a budget of 2, 'a' and 'b' use it up and 'c' is the third reasoning token, so that step
// returns the closing id. 'd' is fed in place of the forced token and still gets nothing, so
// forcing does not repeat even when the closing token never arrives.
TEST(StepEmitter, ASpentThinkingBudgetForcesTheClosingToken) {
  StepEmitterSettings settings;
  settings.splitter = think_tags(std::nullopt, 2);
  settings.think_end_id = kThinkClose;
  Harness h(std::move(settings));
  EXPECT_EQ(h.feed('a'), std::nullopt);
  EXPECT_EQ(h.feed('b'), std::nullopt);
  EXPECT_EQ(h.feed('c'), kThinkClose) << "the third reasoning token exceeds a budget of 2";
  EXPECT_EQ(h.feed('d'), std::nullopt) << "the budget forces once";

  StepEmitterSettings no_id;
  // A budget of 0 is exceeded by the very first token, so only the unset think_end_id keeps this
  // step from forcing.
  no_id.splitter = think_tags(std::nullopt, 0);
  Harness without(std::move(no_id));
  EXPECT_EQ(without.feed('a'), std::nullopt) << "nothing to force without the closing id";
}

TEST(StepEmitter, AGoneReaderCancelsTheGeneration) {
  Harness h(StepEmitterSettings{});
  // Sent while the reader still exists; the stream is then moved into a scope of its own and
  // destroyed at its end, so the next send is the first to find it gone.
  h.feed('a');
  { TokenStream gone = std::move(h.channel.second); }
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  h.feed('b');
  EXPECT_TRUE(h.emitter->receiver_gone());
  EXPECT_TRUE(h.emitter->cancel().load());
  EXPECT_EQ(logs.find("generate: receiver dropped, cancelling further sends").size(), 1u);
  // The step after the cancel adds an instant, the third for three feeds, but does not log the
  // dropped reader again.
  h.feed('c');
  EXPECT_EQ(h.emitter->emission_times().size(), 3u) << "instants are still recorded";
  EXPECT_EQ(logs.find("receiver dropped").size(), 1u);
}

// The stop string is matched on answer text only and across token borders: after the closing
// marker, 'l' and 'o' arrive as separate tokens and the match completes on 'o'. The reader gets
// "lo" from the reasoning, nothing for the marker, then "hel" and "o"; the 'x' fed after the match
// is not sent.
TEST(StepEmitter, AStopStringInTheAnswerEndsTheGeneration) {
  StepEmitterSettings settings;
  settings.splitter = think_tags();
  settings.stop = {"lo"};
  Harness h(std::move(settings));
  for (uint32_t id : ids_of("lo")) h.feed(id);  // reasoning text never matches
  EXPECT_FALSE(h.emitter->cancel().load());
  h.feed(kThinkClose);
  for (uint32_t id : ids_of("hel")) h.feed(id);
  EXPECT_FALSE(h.emitter->stop_matched());
  h.feed('o');
  EXPECT_TRUE(h.emitter->stop_matched());
  EXPECT_TRUE(h.emitter->cancel().load());
  h.feed('x');
  std::string sent;
  for (const auto& t : h.received()) sent += t.text;
  EXPECT_EQ(sent, "lohelo") << "the matching token still reaches the reader, nothing after it";
}

}  // namespace
}  // namespace tessel::server::engine
