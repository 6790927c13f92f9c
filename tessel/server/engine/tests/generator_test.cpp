// ArchGenerator's requests and runs over a scripted model: stream order, pacing, refusals,
// failures, the cache-type choice and the release order.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/log.h"
#include "engine_fixtures.h"
#include "scripted_model.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server::engine {
namespace {

using namespace testing;
using Kind = kv_quant::KvQuant::Kind;
using ArchKind = models::arch::Architecture::Kind;

// Puts a real ArchGenerator on top of a ScriptedModel. Tests set the script before a run and read
// what the model saw afterwards, both through the shared model pointer. Each call to generator()
// builds a new object over the same model and lock, and the tests mostly drop it at once, so a run
// must not depend on its generator staying alive in the caller.
struct Rig {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  // Each Rig starts with its own lock. Giving one Rig the lock of another makes their runs exclude
  // each other, like two models on one server.
  GenerationLock lock = std::make_shared<std::mutex>();
  ArchKind kind = ArchKind::Qwen2;
  std::optional<kv_quant::KvQuant> explicit_quant;

  std::shared_ptr<ArchGenerator> generator(std::string id = "tiny") const {
    ArchGenerator::Parts parts;
    parts.model = model;
    parts.kind = kind;
    parts.serving.tokenizer = marker_tokenizer();
    parts.serving.model_id = std::move(id);
    parts.serving.generation_lock = lock;
    // This is the one id that ends a run with "stop"; script_of appends it on request.
    parts.serving.eos_ids = {kImEnd};
    // Without an explicit type K8V8 is only a starting value: kv_quant_explicit is then false and
    // the generator picks a type for each request, such as K8V4 for the 5-token prompt used here.
    parts.serving.kv_quant = explicit_quant.value_or(kv_quant::KvQuant(Kind::K8V8));
    parts.serving.kv_quant_explicit = explicit_quant.has_value();
    parts.serving.prompt_cache_slots = 4;
    parts.device = mlx::Device::Cpu;
    parts.serving.tokenizer_kind = TokenizerKind::ByteLevel;
    return std::make_shared<ArchGenerator>(std::move(parts));
  }
};

// The model id has to equal the one the Rig's generator was built with, or the request is refused
// before it reaches the model.
GenerationRequest request(uint32_t max_tokens = 16, std::string model = "tiny") {
  GenerationRequest r;
  r.model_id = std::move(model);
  r.prompt_ids = ids_of("hello");
  r.max_tokens = max_tokens;
  return r;
}

// One id per byte, so "hi!" is three steps, or four with the end token. Without the end token a
// run ends by length, either at its token budget or when the script is used up.
std::vector<uint32_t> script_of(std::string_view text, bool eos = true) {
  auto ids = ids_of(text);
  if (eos) ids.push_back(kImEnd);
  return ids;
}

TEST(ArchGeneratorStream, TokensThenAFinalTokenWithTheFinishReason) {
  struct Case {
    const char* name;
    bool eos;
    uint32_t max_tokens;
    const char* finish;
    uint32_t last_id;
  };
  // In the first case the run stops at kImEnd, whose id the final item carries although it adds no
  // text. In the second a budget of 2 lets 'h' and 'i' out, so 'i' is the last id and '!' is not
  // reached.
  const std::vector<Case> cases = {
      {"end token", true, 16, "stop", kImEnd},
      {"budget", false, 2, "length", 'i'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.model->script = script_of("hi!", c.eos);
    auto stream = s.generator()->generate(request(c.max_tokens));
    const auto got = drain(stream);
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_GE(got.tokens.size(), 2u);
    const auto& final_token = got.tokens.back();
    EXPECT_TRUE(final_token.is_final);
    EXPECT_EQ(final_token.text, "");
    EXPECT_EQ(final_token.finish_reason, c.finish);
    EXPECT_EQ(final_token.token_id, c.last_id);
    for (size_t i = 0; i + 1 < got.tokens.size(); ++i) {
      EXPECT_FALSE(got.tokens[i].is_final);
      EXPECT_FALSE(got.tokens[i].finish_reason);
    }
    EXPECT_EQ(got.text(), c.eos ? "hi!" : "hi");
  }
}

TEST(ArchGeneratorStream, TheDetokenizersTailComesBeforeTheFinalToken) {
  Rig s;
  s.model->script = {'o', 'k', 0xC3};  // the last byte starts a character that never completes
  auto stream = s.generator()->generate(request(3));
  const auto got = drain(stream);
  // Three tokens, the tail and the final item make five. The detokenizer holds back the lone 0xC3,
  // so the third token has empty text. At the end of the run the held byte comes out as U+FFFD, in
  // an extra item under the same id.
  ASSERT_EQ(got.tokens.size(), 5u);
  EXPECT_EQ(got.tokens[2].text, "");
  EXPECT_EQ(got.tokens[3].text, "\xEF\xBF\xBD");
  EXPECT_EQ(got.tokens[3].token_id, 0xC3u);
  EXPECT_FALSE(got.tokens[3].is_final);
  EXPECT_TRUE(got.tokens[4].is_final);
}

// A channel's worth of items waits for a reader; the next send holds the model until the reader
// catches up (within the stall limit).
TEST(ArchGeneratorStream, ASlowReaderPacesTheModel) {
  Rig s;
  // More tokens than the channel can hold, so the run cannot finish before somebody reads.
  const size_t n = kTokenChannelCapacity + 40;
  s.model->script = script_of(std::string(n, 'a'), false);
  auto stream = s.generator()->generate(request(static_cast<uint32_t>(n)));
  // Polls for up to 1000 times 5 ms instead of sleeping once, so a slow machine has time to fill
  // the channel and a fast one loses none.
  for (int i = 0; i < 1000 && s.model->progress() < kTokenChannelCapacity + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives a model that is not held back time to run past the mark; without the pause the next
  // check could pass just because it came early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The channel holds kTokenChannelCapacity items and one more token is stuck in the blocked send,
  // hence the + 1.
  EXPECT_EQ(s.model->progress(), kTokenChannelCapacity + 1) << "the next token waits for room";
  EXPECT_EQ(stream.queued(), kTokenChannelCapacity);
  const auto got = drain(stream);
  EXPECT_FALSE(got.error) << *got.error;
  // All n tokens and the final item arrive, so waiting for room has lost nothing.
  EXPECT_EQ(got.tokens.size(), n + 1);
  EXPECT_EQ(s.model->last().steps, n);
}

// A reader that stops reading costs only its own stream: once its channel has stayed full for the
// stall limit the run is cancelled, its stream ends with an error saying why, and the model
// serves the next request.
TEST(ArchGeneratorStream, AReaderThatStopsReadingIsCutAndTheModelServesOthers) {
  Rig s;
  // Ten times what the channel holds, so the run cannot end by itself while nobody reads.
  s.model->script = script_of(std::string(10 * kTokenChannelCapacity, 'a'), false);
  common::LogCapture logs;
  auto stalled = s.generator()->generate(request(static_cast<uint32_t>(10 * kTokenChannelCapacity)));
  // The stalled run must hold the model before the next request comes: both wait in the same
  // pool, and the next one taking the lock first would leave nothing stalled to cut.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); s.model->progress() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first run never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Rig other;
  // With the shared lock the second run can start only after the stalled one has been cut and has
  // let go.
  other.lock = s.lock;
  other.model->script = script_of("ok");
  auto next = other.generator()->generate(request());
  // Drain gives each item 30 seconds, and the first item here has to wait out the whole stall
  // limit, so a limit near or above that would fail this line.
  EXPECT_EQ(drain(next).text(), "ok");
  // The second run has had the lock by now, so the first one is over and its record no longer
  // changes.
  EXPECT_TRUE(s.model->last().cancelled);
  EXPECT_EQ(s.model->last().steps, kTokenChannelCapacity + 1) << "the run ends at its first send without room";
  EXPECT_EQ(logs.find("generate: the reader stopped reading; cancelling its stream").size(), 1u);
  const auto got = drain(stalled);
  // A reader that comes back late still gets what was queued before the cut. The error follows
  // those tokens, although the channel was full when the run was cancelled.
  EXPECT_EQ(got.tokens.size(), kTokenChannelCapacity);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->find("the client stopped reading its stream"), std::string::npos) << *got.error;
}

TEST(ArchGeneratorStream, ADroppedStreamEndsTheRunAndFreesTheLock) {
  Rig s;
  s.model->script = script_of(std::string(1000, 'a'), false);
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  {
    auto stream = s.generator()->generate(request(1000));
    // Three received items prove that the run is under way before the stream is dropped at the end
    // of this block; a drop before the start takes a different path, tested further down.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stream.receive().status, async::ReceiveStatus::Value);
  }
  // The next run can only start once the dropped one let go of the lock.
  Rig other;
  other.lock = s.lock;
  other.model->script = script_of("ok");
  auto next = other.generator()->generate(request());
  EXPECT_EQ(drain(next).text(), "ok");
  EXPECT_EQ(logs.find("generate: receiver dropped, cancelling further sends").size(), 1u);
  // The capture holds the lines of both runs, so a count of 1 here and on the next check means
  // that only the second run wrote them.
  EXPECT_EQ(logs.find("generate: blocking thread done").size(), 1u) << "only the second run closes its stream";
  EXPECT_EQ(logs.find("generate: ITL stats (M30)").size(), 1u) << "no statistics for the dropped run";
  EXPECT_TRUE(s.model->last().cancelled);
  // The reader took 3 items, the channel holds kTokenChannelCapacity more and one may be stuck in
  // a send; the rest of the 20 is slack.
  EXPECT_LT(s.model->last().steps, kTokenChannelCapacity + 20) << "no further than a channel ahead of the reader";
}

TEST(ArchGeneratorStream, AReaderGoneWhileQueuedCostsNoGeneration) {
  Rig s;
  s.model->script = script_of("never");
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  // The test itself holds the generation lock, so the run has to queue and its reader is gone
  // before it can begin.
  s.lock->lock();
  { auto stream = s.generator()->generate(request()); }
  // The warning shows that the run has reached the lock. Unlocking before that could let it take a
  // free lock without the wait this test is about.
  for (int i = 0; i < 200 && logs.find("concurrent generation").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.lock->unlock();
  // The stream is gone, so there is nothing to drain, and the log line is the sign that the run
  // was skipped.
  for (int i = 0; i < 200 && logs.find("before the run started").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(logs.find("generate: receiver dropped before the run started, skipping").size(), 1u);
  EXPECT_FALSE(s.model->called());
}

TEST(ArchGeneratorStream, RefusalsAreOneErrorItemAndNeverReachTheModel) {
  struct Case {
    const char* name;
    std::function<void(GenerationRequest&)> edit;
    const char* error;
  };
  // Each edit spoils one thing in an otherwise valid request, so the refusal can have no other
  // cause. The error texts are compared whole, since they are what the reader of the stream gets
  // to see.
  const std::vector<Case> cases = {
      {"model id differs in case", [](auto& r) { r.model_id = "Tiny"; },
       "other: model id mismatch: generator serves 'tiny', got 'Tiny'"},
      {"empty prompt", [](auto& r) { r.prompt_ids.clear(); }, "other: empty prompt"},
      {"image", [](auto& r) { r.images = {"data:image/png;base64,AAAA"}; },
       "this model does not accept image input (no vision tower)"},
      {"audio", [](auto& r) { r.audio_clips = {"UklGRg=="}; },
       "this model does not accept audio input (no audio tower)"},
      {"image and audio",
       [](auto& r) {
         r.images = {"data:image/png;base64,AAAA"};
         r.audio_clips = {"UklGRg=="};
       },
       "combined image + audio input in one request is not supported; send them in separate turns"},
      {"empty reasoning marker", [](auto& r) { r.thinking_end_token = ""; },
       "other: for_style: thinking_start_token and thinking_end_token must not be empty (omit them to use the "
       "model's own markers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    // The empty marker case depends on this choice; the other cases do not need it.
    s.kind = ArchKind::Qwen3;  // a family with reasoning markers
    s.model->script = script_of("x");
    auto r = request();
    c.edit(r);
    auto stream = s.generator()->generate(std::move(r));
    const auto got = drain(stream);
    EXPECT_TRUE(got.tokens.empty());
    EXPECT_EQ(got.error, c.error);
    EXPECT_FALSE(s.model->called());
  }
}

// Both kinds of input are refused before anything is encoded, with one warning.
TEST(ArchGeneratorStream, CombinedImageAndAudioIsRefusedFirst) {
  Rig s;
  common::LogCapture logs;
  auto r = request();
  // These strings hold no real media, so the refusal has to come before anything tries to decode
  // them.
  r.images = {"a"};
  r.audio_clips = {"b", "c"};
  auto stream = s.generator()->generate(std::move(r));
  EXPECT_EQ(drain(stream).error,
            "combined image + audio input in one request is not supported; send them in separate turns");
  const auto warned = logs.find("rejecting combined image + audio input in one request");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("model_id"), "tiny");
  EXPECT_TRUE(logs.find("image preprocessing").empty());
}

TEST(ArchGeneratorStream, FailuresEndTheStreamWithOneErrorItem) {
  struct Case {
    const char* name;
    std::function<void(ScriptedModel&)> edit;
    size_t tokens_before;
    const char* error;
  };
  // tokens_before counts the items already sent when the failure strikes, and they stay sent:
  // fail_after = 2 lets 'a' and 'b' out, and nan_at = 1 leaves two items as well. A failure at the
  // very start or an empty script leaves none.
  const std::vector<Case> cases = {
      {"model error after two tokens", [](auto& m) { m.fail_after = 2; }, 2, "model: weights went away"},
      // No token came, so the prompt alone did not fit: that stays a failure.
      {"context full before the first token", [](auto& m) { m.context_full_after = 0; }, 0,
       "kv request exceeds max-ctx ceiling: requested=4097, ceiling=4096"},
      {"no token at all", [](auto& m) { m.script.clear(); }, 0, "other: generation produced zero tokens"},
      // A generation the model stopped on NaN logits is a failure, not a finish by length.
      {"NaN logits", [](auto& m) { m.nan_at = 1; }, 2, "other: generation stopped: logits hold 3 NaN values at step 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    // The script has no end token, so without the failure the run would use its budget of 4 and
    // send a final item with a length finish.
    s.model->script = script_of("abcd", false);
    c.edit(*s.model);
    auto stream = s.generator()->generate(request(4));
    const auto got = drain(stream);
    EXPECT_EQ(got.tokens.size(), c.tokens_before);
    for (const auto& t : got.tokens) EXPECT_FALSE(t.is_final);
    ASSERT_TRUE(got.error.has_value());
    // Only the start of the message is compared, so an error may carry more detail after it.
    EXPECT_EQ(got.error->rfind(c.error, 0), 0u) << *got.error;
  }
}

// A generation that fills the context stops there: what it produced, then a length finish.
TEST(ArchGeneratorStream, AFullContextEndsTheAnswerByLength) {
  Rig s;
  s.model->script = script_of("abcd", false);
  // The same condition with 0 tokens is an error in the table above. Here 'a' and 'b' are already
  // out, so the run finishes normally. The request's budget of 100 is far off and cannot be what
  // ends it.
  s.model->context_full_after = 2;
  auto stream = s.generator()->generate(request(100));
  const auto got = drain(stream);
  EXPECT_FALSE(got.error.has_value()) << *got.error;
  ASSERT_FALSE(got.tokens.empty());
  EXPECT_EQ(got.text(), "ab");
  EXPECT_TRUE(got.tokens.back().is_final);
  EXPECT_EQ(got.tokens.back().finish_reason, "length");
}

TEST(ArchGeneratorStream, AMatchedStopStringEndsTheGeneration) {
  Rig s;
  s.model->script = script_of("one. two. three.", false);
  auto r = request(100);
  r.stop = {"two"};
  auto stream = s.generator()->generate(std::move(r));
  const auto got = drain(stream);
  // The generator stops after the token that completes the match and does not trim it, so the stop
  // string is still part of the text.
  EXPECT_EQ(got.text(), "one. two");
  EXPECT_EQ(got.tokens.back().finish_reason, "stop");
  // The model is told to stop early, yet the reader sees an ordinary "stop" finish and no error.
  EXPECT_TRUE(s.model->last().cancelled);

  // With tools the handlers' tool-call parser decides what is content: no early end.
  auto with_tools = request(100);
  with_tools.stop = {"two"};
  // One tool is enough to turn the early end off; its contents play no part. The same model
  // replays its script from the start for this second run.
  with_tools.tools = std::vector<NormalizedTool>{{"f", std::nullopt, nullptr}};
  auto tool_stream = s.generator()->generate(std::move(with_tools));
  const auto all = drain(tool_stream);
  EXPECT_EQ(all.text(), "one. two. three.");
  // The script runs out after 16 tokens with neither an end token nor a used-up budget, and that
  // too is reported as a length finish.
  EXPECT_EQ(all.tokens.back().finish_reason, "length");
}

TEST(ArchGeneratorRequest, CacheTypeOfARequest) {
  // In each case event is the log line the choice must leave exactly once; a null event means that
  // no automatic choice may be logged.
  struct Case {
    const char* name;
    ArchKind kind;
    std::optional<kv_quant::KvQuant> generator_type;
    std::optional<kv_quant::KvQuant> request_type;
    size_t prompt_len;
    kv_quant::KvQuant expected;
    const char* event;
  };
  // The request's type wins over everything, then the generator's explicit type, then the
  // automatic choice. That one goes by prompt length, K8V4 at 10 tokens and Planar at 40000,
  // except that Qwen3VlMoe gets None. The override case uses that same family, so a request beats
  // the family's pin as well.
  const std::vector<Case> cases = {
      {"short prompt", ArchKind::Qwen3, std::nullopt, std::nullopt, 10, Kind::K8V4, "generate: auto-KV-by-ctx selected quant"},
      {"long prompt", ArchKind::Qwen3, std::nullopt, std::nullopt, 40000, Kind::Planar,
       "generate: auto-KV-by-ctx selected quant"},
      {"generator's explicit type", ArchKind::Qwen3, kv_quant::KvQuant(Kind::K8V8), std::nullopt, 10, Kind::K8V8, nullptr},
      {"request override", ArchKind::Qwen3VlMoe, kv_quant::KvQuant(Kind::K8V8), kv_quant::KvQuant(Kind::Planar), 10,
       Kind::Planar, "generate: per-request KV-quant override active (issue #26)"},
      {"pinned family", ArchKind::Qwen3VlMoe, std::nullopt, std::nullopt, 10, Kind::None,
       "generate: arch pinned auto-KV default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.kind = c.kind;
    s.explicit_quant = c.generator_type;
    s.model->script = script_of("a");
    auto r = request();
    // The length is what matters here, so one id is repeated.
    r.prompt_ids.assign(c.prompt_len, 'a');
    r.kv_quant = c.request_type;
    common::LogCapture logs;
    auto stream = s.generator()->generate(std::move(r));
    drain(stream);
    EXPECT_EQ(s.model->last().kv_quant, c.expected);
    if (c.event != nullptr) {
      EXPECT_EQ(logs.find(c.event).size(), 1u);
    } else {
      // The search matches part of a message, so this also covers the longer auto-KV-by-ctx line.
      EXPECT_TRUE(logs.find("generate: auto-KV").empty());
    }
  }
}

// The prompt cache keeps the server's slot count whatever a session hint asks.
TEST(ArchGeneratorRequest, PromptCacheSlotsStayTheServersSetting) {
  Rig s;
  s.model->script = script_of("a");
  // All three hints ask for more than the Rig's 4 slots.
  for (uint64_t hint : {5u, 6u, 7u}) {
    auto r = request();
    r.prompt_cache_slots = hint;
    auto stream = s.generator()->generate(std::move(r));
    drain(stream);
    EXPECT_EQ(s.model->last().prompt_cache_slots, 4u);
  }
}

TEST(ArchGeneratorRequest, SettingsReachTheModel) {
  Rig s;
  s.model->script = script_of("a");
  auto r = request(7);
  r.max_ctx = 2048;
  r.sampling.seed = 9;
  // A constraint that restricts nothing is enough, because the model records only whether it was
  // given one.
  r.constraint = std::make_unique<models::NoOpConstraint>();
  auto stream = s.generator()->generate(std::move(r));
  drain(stream);
  const auto seen = s.model->last();
  EXPECT_EQ(seen.max_ctx_override, 2048);
  EXPECT_EQ(seen.max_tokens, 7u);
  EXPECT_EQ(seen.seed, 9u);
  EXPECT_TRUE(seen.constrained);
}

TEST(ArchGeneratorRequest, TheThinkingFlagStartsInsideReasoningForThinkTagModels) {
  for (auto [kind, expected] : {std::pair{ArchKind::Qwen3, true}, std::pair{ArchKind::Qwen2, false}}) {
    Rig s;
    s.kind = kind;
    s.model->script = {kThinkClose};  // ends reasoning at once
    // Holds the model at its first step, so the flag can be read after the run has set it and
    // before the closing marker changes it.
    s.model->hold_at = 0;
    auto r = request();
    // It starts as false, so a true seen below can only have been set by the run.
    r.thinking_flag = std::make_shared<std::atomic<bool>>(false);
    // The request is moved into generate, so the test needs its own pointer to the flag.
    auto flag = r.thinking_flag;
    auto stream = s.generator()->generate(std::move(r));
    s.model->wait_held();
    EXPECT_EQ(flag->load(), expected);
    s.model->release();
    drain(stream);
    // For Qwen3 the closing marker has cleared the flag; for Qwen2 it was not set in the first
    // place.
    EXPECT_FALSE(flag->load());
  }
}

// One generation at a time across generators that share the lock; the second waits with a
// warning and starts only after the first released everything.
TEST(ArchGeneratorRun, GenerationsShareOneLock) {
  Rig first;
  first.model->script = script_of("first");
  // The first run has to be still in progress, with the lock held, when the second request comes
  // in.
  first.model->hold_at = 1;
  Rig second;
  second.lock = first.lock;
  second.model->script = script_of("second");
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  // Different ids let the log checks tell the two runs apart, and each request has to name the id
  // of its own generator.
  auto a = first.generator("a")->generate(request(16, "a"));
  first.model->wait_held();
  auto b = second.generator("b")->generate(request(16, "b"));
  for (int i = 0; i < 200 && logs.find("concurrent generation").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto waited = logs.find(
      "ArchGenerator: concurrent generation — waiting for lock (one generation runs at a time)");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(*waited[0].field("model_id"), "b");
  // While the first run is held, the second may not touch its model at all, not even to read the
  // prompt.
  EXPECT_FALSE(second.model->called());
  first.model->release();
  // Draining the first stream first cannot block the second run, whose few tokens fit into its
  // channel.
  EXPECT_EQ(drain(a).text(), "first");
  EXPECT_EQ(drain(b).text(), "second");
  const auto started = logs.find("generate: blocking thread started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(*started[1].field("model_id"), "b");
}

TEST(ArchGeneratorRun, TheStreamEndsOnlyAfterThePermitAndTheLockAreFree) {
  Rig s;
  s.model->script = script_of("ok");
  async::Semaphore queue(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  auto r = request();
  // The admission moves into the request, so from here on the run decides when the permit and the
  // pending count are given back.
  r.admission = std::move(admit_request(queue, pending, 0).value().admission);
  auto stream = s.generator()->generate(std::move(r));
  // The checks below follow the end of the stream without polling, so a run that closed its stream
  // first and released afterwards would fail them now and then.
  drain(stream);
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_EQ(queue.available(), 1u);
  EXPECT_TRUE(s.lock->try_lock());
  // A mutex must not be destroyed while locked, so the successful try_lock is undone.
  s.lock->unlock();
}

// A standard run reads its prompt in short chunks, and when an interactive request needs the
// queue it stops at its next step and sends nothing more: no final token, no error to replay.
// An interactive run keeps the family's chunks.
TEST(ArchGeneratorRun, AStandardRunGivesWayToAnInteractiveRequestAtItsNextStep) {
  Rig s;
  s.model->script = script_of("abcdefgh");
  s.model->hold_at = 2;
  async::Semaphore queue(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  auto r = request();
  // No priority is passed, which makes this a standard run that can be asked to give way.
  r.admission = std::move(admit_request(queue, pending, 0).value().admission);
  auto stream = s.generator()->generate(std::move(r));
  s.model->wait_held();
  // The request has to wait for the only permit, so it runs on a second thread; its own admission
  // is dropped as soon as the lambda returns.
  auto interactive = std::async(std::launch::async, [&] {
    return admit_request(queue, pending, 0, async::Wait::forever(), RequestPriority::interactive).ok();
  });
  while (queue.waiting() == 0) std::this_thread::yield();
  // Released only after the interactive request shows up as a waiter. Any earlier, and the run
  // could finish its script with nobody to give way to.
  s.model->release();
  const Drained out = drain(stream);
  EXPECT_TRUE(interactive.get());
  EXPECT_EQ(out.error, std::nullopt);
  ASSERT_FALSE(out.tokens.empty());
  EXPECT_FALSE(out.tokens.back().is_final);
  // The model was held at step 2, so 'a' and 'b' may be out, plus at most the token of the step in
  // progress.
  EXPECT_LE(out.text().size(), 3u);
  EXPECT_TRUE(s.model->last().cancelled);
  // A standard run's prompt chunks are limited to 64; the interactive run below reports 0, meaning
  // no extra limit.
  EXPECT_EQ(s.model->last().prefill_chunk_limit, 64u);

  Rig t;
  t.model->script = script_of("ok");
  async::Semaphore own(1);
  auto asked = request();
  asked.admission =
      std::move(admit_request(own, pending, 0, async::Wait::forever(), RequestPriority::interactive).value().admission);
  auto answered = t.generator()->generate(std::move(asked));
  EXPECT_EQ(drain(answered).text(), "ok");
  EXPECT_EQ(t.model->last().prefill_chunk_limit, 0u);
}

TEST(ArchGeneratorRun, FiguresGoToTheLogTheDrainerAndTheLatencyRing) {
  Rig s;
  s.model->script = script_of("abc");
  // The first two figures, 3 and 1, give the hit rate checked below: 3 / (3 + 1) = 0.75.
  s.model->stats = models::PromptCacheStats{3, 1, 0, 4096, 2, 1, 0, 0};
  s.model->kv_bytes = 8192;
  auto [drainer, events] = make_drainer_channel();
  auto ring = std::make_shared<ItlRing>();
  // Older samples fill the ring beforehand, so adding the run's own sample also shows that the
  // ring does not grow past kCapacity.
  for (int i = 0; i < 20; ++i) ring->push(ItlSample{"old", 0, 0, 0, 0});
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  auto r = request();
  r.telemetry.drainer = drainer;
  r.telemetry.itl_ring = ring;
  auto stream = s.generator()->generate(std::move(r));
  drain(stream);

  const auto cache = logs.find("generate: prompt-cache stats (N19)");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache[0].field("prompt_cache_hit_rate"), "0.750000");
  const auto kv = logs.find("generate: kv-cache bytes (N16)");
  ASSERT_EQ(kv.size(), 1u);
  // This is the type chosen for the request, not the K8V8 the Rig set on the generator.
  EXPECT_EQ(*kv[0].field("quant_mode"), "k8v4");
  EXPECT_EQ(logs.find("generate: ITL stats (M30)").size(), 1u);

  std::vector<MetricKind> kinds;
  // The loop does not wait, which works because the events are sent before the stream ends and
  // drain has seen that end.
  while (auto e = events.try_receive()) {
    kinds.push_back(e->kind);
    EXPECT_EQ(e->model_id, "tiny");
    EXPECT_EQ(e->kv_quant, "k8v4");
    EXPECT_EQ(e->ctx_max, 4096u);
  }
  const std::vector<MetricKind> cache_kinds = {
      MetricKind::PromptCacheHits,        MetricKind::PromptCacheMisses,      MetricKind::PromptCacheBytes,
      MetricKind::PromptCacheBlockHits,   MetricKind::PromptCacheBlockMisses, MetricKind::PromptCachePartialHits,
      MetricKind::PromptCacheSsdHits,     MetricKind::KvCacheBytes};
  // The two comparisons below read the first eight entries and the last three; with fewer entries
  // they would run outside the vector.
  ASSERT_GE(kinds.size(), cache_kinds.size() + 3);
  EXPECT_TRUE(std::equal(cache_kinds.begin(), cache_kinds.end(), kinds.begin()));
  // Only the start and the end of the order are fixed, so other metrics may come in between.
  EXPECT_EQ(std::vector<MetricKind>(kinds.end() - 3, kinds.end()),
            (std::vector<MetricKind>{MetricKind::ItlStats, MetricKind::ItlP99Ms, MetricKind::ItlSpikes}));

  // The samples are shared with the runs that push into the ring, so they are read under its
  // mutex.
  std::lock_guard lock(ring->mutex);
  EXPECT_EQ(ring->samples.size(), ItlRing::kCapacity);
  EXPECT_EQ(ring->samples.back().model_id, "tiny");
  // Three letters and the end token make four steps.
  EXPECT_EQ(ring->samples.back().step_count, 4u);
}

TEST(ArchGeneratorRun, WithoutAnyFiguresNothingIsReported) {
  Rig s;
  s.model->script = script_of("a", false);  // one token: no latency figures
  auto [drainer, events] = make_drainer_channel();
  common::LogCapture logs;
  auto r = request(1);
  r.telemetry.drainer = drainer;
  auto stream = s.generator()->generate(std::move(r));
  drain(stream);
  // This model was given no cache statistics and no cache size, so neither line may appear. The
  // peak memory metric is the one event the loop below lets through.
  EXPECT_TRUE(logs.find("prompt-cache stats").empty());
  EXPECT_TRUE(logs.find("kv-cache bytes").empty());
  while (auto e = events.try_receive()) EXPECT_EQ(e->kind, MetricKind::MetalPeakAllocMb);
}

}  // namespace
}  // namespace tessel::server::engine
