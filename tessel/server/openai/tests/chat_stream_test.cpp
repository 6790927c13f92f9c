/*
 * Posts streamed chat requests to the handler with a scripted generator behind it, then checks the
 * events sent, the counters and the release of the model. A script says which pieces come out and
 * where the run fails, and has to be in place before the post. The post returns a response whose
 * body is still to run: the model stays leased until events_of, or a writer given to res.stream,
 * has run it to its end. Checks of final counts therefore come after the events are read, and the
 * in-flight count and the GPU queue, which settle a moment later, are polled.
 */
#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace tessel::server::openai::testing {
namespace {

using testkit::FakeScript;

class ChatStream : public ChatFixture {
 protected:
  // Two pieces, two tokens: the plain stream is then five events (role, Hel, lo, finish, [DONE]),
  // and completion_tokens is 2.
  ChatStream() { factory.set_script(FakeScript::of_pieces({"Hel", "lo"})); }

  // Takes the body by value, so the caller's copy stays a blocking request and can be posted both
  // ways.
  static Json streamed(Json body) {
    body["stream"] = true;
    return body;
  }

  // Joins the text deltas in order. [DONE] is no JSON and has to be skipped before the parse. A
  // usage chunk has an empty list of choices, an error event may have none, and the role chunk has
  // no content, so the guards keep the lookups from reaching for what is not there.
  static std::string content_of(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& data : events) {
      if (data == "[DONE]") continue;
      Json event = Json::parse(data);
      if (event.contains("choices") && !event["choices"].empty() && event["choices"][0]["delta"].contains("content"))
        out += event["choices"][0]["delta"]["content"].get<std::string>();
    }
    return out;
  }

  // Reads the lease count under the list's shared lock. An id without a slot also gives 0, so a 0
  // says that nobody holds the model, not that it is loaded.
  uint64_t slot_leases(const std::string& id = "m") const {
    std::shared_lock lock(state.loaded_models->lock);
    for (const auto& slot : state.loaded_models->models)
      if (slot.id == id) return slot.use->in_flight.load();
    return 0;
  }
};

TEST_F(ChatStream, RoleChunkThenTokensThenDone) {
  auto res = post(streamed(chat()), {{"x-request-id", "abc"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/event-stream");
  EXPECT_EQ(header(res, "x-request-id"), "abc");
  EXPECT_EQ(slot_leases(), 1u);  // the body holds the model until it ends
  auto events = events_of(res);
  EXPECT_EQ(slot_leases(), 0u);
  ASSERT_EQ(events.size(), 5u);
  Json role = Json::parse(events[0]);
  EXPECT_EQ(role["id"], "chatcmpl-abc");
  EXPECT_EQ(role["choices"][0], Json::parse(R"({"index":0,"delta":{"role":"assistant"},"finish_reason":null,"logprobs":null})"));
  EXPECT_EQ(Json::parse(events[1])["choices"][0]["delta"], Json::parse(R"({"content":"Hel"})"));
  EXPECT_EQ(Json::parse(events[2])["choices"][0]["delta"], Json::parse(R"({"content":"lo"})"));
  EXPECT_EQ(Json::parse(events[3])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(events[4], "[DONE]");
  EXPECT_EQ(state.requests_completed->load(), 1u);
  EXPECT_EQ(state.tokens_out->load(), 2u);
  EXPECT_EQ(state.ttft_ring->samples.size(), 1u);
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
}

// One log-probability entry per generated token, streamed as in the blocking answer: tokens
// that end inside a character (no text of their own yet), reasoning, a stop string's cut and an
// answer that ends inside a character.
TEST_F(ChatStream, LogprobsHaveOneEntryPerTokenAsInTheBlockingAnswer) {
  struct Piece {
    std::string text;
    bool thinking = false;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string stop;
    size_t want_entries;
  };
  // An empty text stands for a token that ends inside a character; it still counts. In the fourth
  // case the text is ab, é, then END made of EN and D: the entries of ab, the empty token and é
  // stay, those of EN, D and zz go, which leaves 3. The fifth has the same stop string but no
  // match, so its 4 tokens keep their entries.
  const Case cases[] = {
      {"characters split over tokens", {{"\xE4\xB8\xAD"}, {""}, {"\xE6\x96\x87"}, {""}, {""}, {"\xF0\x9F\x99\x82!"}}, "", 6},
      {"an answer ending inside a character", {{"a"}, {""}}, "", 2},
      {"reasoning first", {{"hm", true}, {"", true}, {"m", true}, {"ok"}}, "", 4},
      {"a stop string cuts the answer", {{"ab"}, {""}, {"\xC3\xA9"}, {"EN"}, {"D"}, {"zz"}}, "END", 3},
      {"split characters under a stop string", {{"ab"}, {""}, {"\xC3\xA9"}, {""}}, "END", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script;
    uint32_t id = 1;
    for (const auto& piece : c.pieces) {
      engine::ChatLogprobContent entry;
      // The name is taken before the id moves on, so token 1 is t1. Distinct names show a lost,
      // doubled or swapped entry even where the text is empty.
      entry.token = "t" + std::to_string(id);
      script.tokens.push_back(testkit::FakeToken{piece.text, piece.thinking, id++, entry});
    }
    loaded()->set_script(script);
    Json body = chat();
    body["logprobs"] = true;
    if (!c.stop.empty()) body["stop"] = c.stop;

    std::vector<std::string> blocking;
    const Json answer = Json::parse(post(body).body);
    for (const auto& entry : answer["choices"][0]["logprobs"]["content"]) blocking.push_back(entry["token"]);
    std::vector<std::string> streamed_entries;
    auto res = post(streamed(body));
    for (const auto& data : events_of(res)) {
      if (data == "[DONE]") continue;
      const Json event = Json::parse(data);
      if (event["choices"].empty() || event["choices"][0]["logprobs"].is_null()) continue;
      for (const auto& entry : event["choices"][0]["logprobs"]["content"]) streamed_entries.push_back(entry["token"]);
    }
    EXPECT_EQ(blocking.size(), c.want_entries);
    EXPECT_EQ(streamed_entries, blocking);
  }
}

TEST_F(ChatStream, UsageChunkWhenAsked) {
  Json body = streamed(chat());
  body["stream_options"] = {{"include_usage", true}};
  auto res = post(body);
  auto events = events_of(res);
  ASSERT_GE(events.size(), 2u);
  Json usage = Json::parse(events[events.size() - 2]);
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_EQ(usage["usage"]["completion_tokens"], 2);
  EXPECT_EQ(usage["usage"]["total_tokens"], usage["usage"]["prompt_tokens"].get<int>() + 2);
}

TEST_F(ChatStream, AFailureMidStreamIsOneErrorEventBeforeDone) {
  FakeScript script = FakeScript::of_pieces({"a", "b", "c"});
  // Two tokens come out before the error: role, a, b, error and [DONE] make the five events, and c
  // is not sent.
  script.error_at = 2;
  script.error = [] { return Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "out of memory"); };
  factory.set_script(script);
  auto res = post(streamed(chat()));
  auto events = events_of(res);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(content_of(events), "ab");
  Json error = Json::parse(events[3]);
  EXPECT_EQ(error["error"]["type"], "oom_mid_stream");
  EXPECT_EQ(events[4], "[DONE]");
  EXPECT_EQ(state.errors->get(ApiError::OomMidStream), 1u);
  EXPECT_EQ(state.requests_failed->load(), 1u);
  EXPECT_EQ(state.requests_completed->load(), 0u);
}

TEST_F(ChatStream, AFailureBeforeTheFirstTokenIsAPlainErrorAnswer) {
  FakeScript script;
  // Failing at 0 leaves no token to send, so the handler can still answer with a status of its
  // own: res.stream is empty and the error is in the body.
  script.error_at = 0;
  script.error = [] { return Error::oom(OomPhase::LoadKvCache, 1024, 10, "kv cache"); };
  factory.set_script(script);
  auto res = post(streamed(chat()));
  EXPECT_FALSE(res.stream);
  EXPECT_EQ(res.status, 507);
  EXPECT_EQ(Json::parse(res.body)["error"]["type"], "oom_kv_cache");
  EXPECT_EQ(state.requests_failed->load(), 1u);
  EXPECT_EQ(state.errors->get(ApiError::OomKvCache), 1u);
}

// A picture or clip the run finds it cannot take, however late, is the client's mistake: 400
// naming the part and the reason, blocking or streamed, and never retried.
TEST_F(ChatStream, InputTheRunCannotTakeIsABadRequest) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    auto generator = loaded();
    FakeScript script;
    script.error_at = 0;
    script.error = [] { return Error::invalid_input("image 0 preprocess failed: unsupported JPEG colour space (CMYK)"); };
    generator->set_script(script);
    const uint64_t calls = generator->generate_calls();
    Json body = chat();
    // Temperature 0 makes the run one that a failed GPU command would replay, so the single call
    // counted below is due to the kind of error.
    body["temperature"] = 0;
    auto res = post(stream ? streamed(body) : body);
    EXPECT_FALSE(res.stream);
    EXPECT_EQ(res.status, 400) << res.body;
    const Json error = Json::parse(res.body)["error"];
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["message"], "image 0 preprocess failed: unsupported JPEG colour space (CMYK)");
    EXPECT_EQ(generator->generate_calls(), calls + 1) << "not asked again";
  }
  EXPECT_EQ(state.errors->get(ApiError::BadRequest), 2u);
}

TEST_F(ChatStream, AGreedyReplayContinuesTheStreamSeamlessly) {
  auto generator = loaded();
  FakeScript failing = FakeScript::of_pieces({"a", "b", "c", "d"});
  failing.error_at = 2;
  failing.error = [] { return Error::mlx("command buffer failed"); };
  FakeScript diverging = FakeScript::of_pieces({"a", "b", "X"});
  // Same text as the failing run's second token, but another id: the replay is judged by ids, as
  // the text alone would match.
  diverging.tokens[1].id = 42;
  // One script per generate call, in order: the first post takes the failing run and its clean
  // replay, the second the failing run and the diverging one, four calls in all.
  generator->queue_scripts({failing, FakeScript::of_pieces({"a", "b", "c", "d"}), failing, diverging});
  Json body = streamed(chat());
  body["temperature"] = 0;

  auto replayed = post(body);
  auto events = events_of(replayed);
  // The replay starts again at a, yet a and b were already sent; they are matched, not repeated.
  EXPECT_EQ(content_of(events), "abcd");
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(state.requests_completed->load(), 1u);

  auto diverged = post(body);
  events = events_of(diverged);
  EXPECT_EQ(content_of(events), "ab");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[events.size() - 2])["error"]["message"], "mlx: command buffer failed");
  EXPECT_EQ(state.requests_failed->load(), 1u);
  EXPECT_EQ(generator->generate_calls(), 4u);
  // The request leaves the in-flight count just after its last event is sent.
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->available() == 1; }));
}

// A client that goes away ends the generation and frees the model and the GPU queue.
TEST_F(ChatStream, AClientThatLeavesStopsTheGeneration) {
  // Takes the first write and refuses the second, then reports the client as gone. The script
  // would need 50 tokens at 5 ms, about 250 ms, so the generation is still under way at that
  // moment.
  class LeavingWriter final : public common::http::StreamWriter {
   public:
    bool write(std::string_view) override { return ++writes < 2; }
    bool client_connected() override { return writes < 2; }
    int writes = 0;
  };
  FakeScript slow = FakeScript::of_pieces(std::vector<std::string>(50, "x"));
  slow.per_token_delay = std::chrono::milliseconds(5);
  factory.set_script(slow);
  auto res = post(streamed(chat()));
  ASSERT_TRUE(res.stream);
  LeavingWriter writer;
  res.stream(writer);
  res.stream = nullptr;  // the server drops the body
  EXPECT_TRUE(factory.generator("m")->wait_for_dropped_streams(1));
  EXPECT_EQ(slot_leases(), 0u);
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
  EXPECT_EQ(state.requests_completed->load(), 0u);
}

// A generator whose stream ends without any item.
class SilentGenerator final : public engine::Generator {
 public:
  engine::TokenStream generate(engine::GenerationRequest) const override {
    // Just the receiving end is handed out. The other half of the pair is destroyed on return, so
    // the stream ends with no item and no error.
    auto channel = async::make_channel<engine::GenerationItem>(1);
    return std::move(channel.second);
  }
  std::optional<models::PromptCacheStats> cache_stats() const override { return std::nullopt; }
  uint64_t kv_cache_bytes() const override { return 0; }
  std::optional<models::arch::LoadPhases> load_phases() const override { return std::nullopt; }
  size_t effective_max_ctx() const override { return 4096; }
};

TEST_F(ChatStream, AGenerationWithoutItemsStillGivesAStream) {
  state.factory = [](const std::filesystem::path&, const std::string&) -> Result<std::shared_ptr<engine::Generator>> {
    return std::shared_ptr<engine::Generator>(std::make_shared<SilentGenerator>());
  };
  auto res = post(streamed(chat()));
  auto events = events_of(res);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[0])["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(events[1], "[DONE]");
  EXPECT_TRUE(state.ttft_ring->samples.empty());
}

}  // namespace
}  // namespace tessel::server::openai::testing
