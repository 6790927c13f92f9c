// How a completion's event stream becomes chunks: the end markers, reasoning and its marker,
// tool-call assembly, the finish and what follows it, and lines that are not read.

#include <gtest/gtest.h>

#include "stream_fixture.h"

namespace halyard {
namespace {

using nlohmann::json;
using Server = testkit::FakeStreamingChatServer;
using Chunks = std::vector<InferenceChunk>;

// One data line without its line end, so that a test can choose the line end or cut the line
// anywhere.
std::string data(const json& payload) { return "data: " + payload.dump(); }

InferenceChunk token(std::string text) { return chunks::Token{std::move(text)}; }
// The reasoning handed on as the answer of a completion that gave none.
InferenceChunk reasoningAnswer(std::string text) { return chunks::Token{std::move(text), true}; }
InferenceChunk thinking(std::string text) { return chunks::Thinking{std::move(text)}; }
InferenceChunk calls(std::vector<InferenceToolCall> list) { return chunks::ToolCalls{std::move(list)}; }
const InferenceChunk finished = chunks::Finished{};

class StreamReadingTest : public StreamFixture, public ::testing::Test {};

TEST_F(StreamReadingTest, LinesBecomeChunksInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Chunks expected;
  };
  const std::string hello = data(Server::content("Hello"));
  const std::string more = data(Server::content(" more"));
  // In the first three cases " more" follows the end marker and must not appear, which proves that
  // reading stopped. Where the marker is not recognised, " more" does arrive, and Finished still
  // comes once the lines run out. In the empty-content case the reasoning is repeated as the
  // answer, so an empty content must not count as one. The malformed lines come before "Hello" to
  // show that they neither fail the call nor stop the reading.
  const Case cases[] = {
      {"[DONE] ends the stream", {hello, "data: [DONE]", more}, {token("Hello"), finished}},
      {"[DONE] without a space", {hello, "data:[DONE]", more}, {token("Hello"), finished}},
      {"[DONE] among spaces and tabs", {hello, "data: \t [DONE]  ", more}, {token("Hello"), finished}},
      {"DATA: is no data line", {hello, "DATA: [DONE]", more}, {token("Hello"), token(" more"), finished}},
      {"a leading space is no data line", {hello, " data: [DONE]", more}, {token("Hello"), token(" more"), finished}},
      {"comments, event names and blank lines", {": keep-alive", "event: delta", "", hello}, {token("Hello"), finished}},
      {"the lines run out without [DONE]", {hello}, {token("Hello"), finished}},
      {"nothing at all", {}, {finished}},
      {"an empty content is nothing",
       {data(Server::content("")), data(Server::reasoning("why")), "data: [DONE]"},
       {thinking("why"), reasoningAnswer("why"), finished}},
      {"malformed lines are skipped",
       {"data: {not json", "data: [1,2]", R"(data: {"choices":[]})", R"(data: {"choices":{"delta":{}}})",
        R"(data: {"choices":[1,{"delta":{"content":"no"}}]})", R"(data: {"no":"choices"})",
        R"(data: {"choices":[{"delta":{"content":7}}]})", R"(data: {"choices":[{"delta":"x"}]})", hello},
       {token("Hello"), finished}},
      {"only the first choice",
       {R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
       {token("a"), finished}},
  };
  for (const Case& c : cases) {
    const auto out = run(Answer::lines(c.lines));
    ASSERT_TRUE(out.result.ok()) << c.what << ": " << out.result.error().message;
    EXPECT_EQ(out.chunks, c.expected) << c.what;
  }
}

TEST_F(StreamReadingTest, ReasoningLosesItsOpeningMarkerOnly) {
  struct Case {
    const char* what;
    std::vector<json> events;
    Chunks expected;
  };
  // The marker is "thought" and a line feed at the very start of the reasoning, and pieces are
  // held until that is settled. "tho" + "ught" + "\nHello" completes it, leaving "Hello". "thou" +
  // "ghtful answer" departs from it at the "f", so the held text is released as one chunk. "Hm. "
  // departs from it at once, and a "thought\n" after that is ordinary text.
  const Case cases[] = {
      {"the marker split over pieces",
       {Server::reasoning("tho"), Server::reasoning("ught"), Server::reasoning("\nHello"), Server::content("Hi")},
       {thinking("Hello"), token("Hi"), finished}},
      {"a word that only begins like the marker",
       {Server::reasoning("thou"), Server::reasoning("ghtful answer"), Server::content("Hi")},
       {thinking("thoughtful answer"), token("Hi"), finished}},
      {"the marker later on is text",
       {Server::reasoning("Hm. "), Server::reasoning("thought\n"), Server::content("Hi")},
       {thinking("Hm. "), thinking("thought\n"), token("Hi"), finished}},
      {"a reasoning-only answer",
       {Server::reasoning("thought\nA"), Server::finish("stop")},
       {thinking("A"), reasoningAnswer("A"), finished}},
      {"the answer from reasoning is trimmed",
       {Server::reasoning("\n  The plan.\n\n"), Server::finish("stop")},
       {thinking("\n  The plan.\n\n"), reasoningAnswer("The plan."), finished}},
      {"reasoning still undecided gives no answer", {Server::reasoning("thou"), Server::finish("length")}, {finished}},
      {"blank reasoning gives no answer", {Server::reasoning(" \n"), Server::finish("stop")},
       {thinking(" \n"), finished}},
  };
  for (const Case& c : cases) {
    // Without any content, the reasoning is given again as a token flagged as such and trimmed at
    // both ends, while the thinking chunk keeps its blank space. A lone "thou" could still become
    // the marker when the stream ends, so it yields neither thinking nor an answer.
    const auto out = run(Answer::events(c.events));
    ASSERT_TRUE(out.result.ok()) << c.what;
    EXPECT_EQ(out.chunks, c.expected) << c.what;
  }
}

TEST_F(StreamReadingTest, ToolCallsAreAssembledByIndexAndDeliveredOnce) {
  struct Case {
    const char* what;
    std::vector<json> events;
    Chunks expected;
  };
  // Only the first delta names the call; the later ones carry an empty id and name, which must not
  // overwrite it. The 33 characters of arguments go out as eight pieces of four and one of a
  // single character.
  std::vector<json> splitArguments = {Server::toolCall(0, "call-1", "icloud_search_documents", "")};
  const std::string arguments = R"({"query":"garden plan","limit":5})";
  for (size_t i = 0; i < arguments.size(); i += 4)
    splitArguments.push_back(Server::toolCall(0, "", "", arguments.substr(i, 4)));
  splitArguments.push_back(Server::toolCall(0, "", "", std::nullopt));  // later name empty, no arguments
  splitArguments.push_back(Server::finish("tool_calls"));
  // A completion with tool calls closes with ToolCalls alone, and no Finished follows. Calls are
  // ordered by index, not by arrival, and gaps are not filled: index 2 by itself gives a list of
  // one. Collected calls are delivered even when the finish reason is "stop" or absent, and the
  // reason "tool_calls" gives an empty list when no call came.
  const Case cases[] = {
      {"index 1 before index 0",
       {Server::toolCall(1, "b", "remember", R"({"fact":"x"})"), Server::toolCall(0, "a", "search_web", "{}"),
        Server::finish("tool_calls")},
       {calls({{"a", "search_web", "{}"}, {"b", "remember", R"({"fact":"x"})"}})}},
      {"arguments split over many deltas", splitArguments, {calls({{"call-1", "icloud_search_documents", arguments}})}},
      {"a delta without index belongs to index 0",
       {Server::toolCall(-1, "x", "save_note", "{\"a\""), Server::toolCall(0, "", "", ":1}"), Server::finish("stop")},
       {calls({{"x", "save_note", "{\"a\":1}"}})}},
      {"finish reason tool_calls with no deltas", {Server::content("Let me look."), Server::finish("tool_calls")},
       {token("Let me look."), calls({})}},
      {"calls without a finish reason", {Server::toolCall(0, "i", "n", "{}")}, {calls({{"i", "n", "{}"}})}},
      {"a call with nothing but an index", {Server::toolCall(2, "", "", std::nullopt)}, {calls({{"", "", ""}})}},
  };
  for (const Case& c : cases) {
    const auto out = run(Answer::events(c.events));
    ASSERT_TRUE(out.result.ok()) << c.what;
    EXPECT_EQ(out.chunks, c.expected) << c.what;
  }
}

TEST_F(StreamReadingTest, NothingAfterTheFinishReasonIsRead) {
  // The server keeps the connection open after a usage chunk; the call returns all the same.
  Answer answer = Answer::lines({data(Server::content("Hi")), data(Server::finish("stop")),
                                 data(Server::content(" late")), R"(data: {"choices":[],"usage":{"total_tokens":9}})"});
  // With the connection held open, waiting for the end of the body would not return; the finish
  // reason itself has to end the call.
  answer.reply.holdOpen = true;
  const auto out = run(std::move(answer));
  ASSERT_TRUE(out.result.ok()) << out.result.error().message;
  EXPECT_EQ(out.chunks, (Chunks{token("Hi"), finished}));
  // A null or empty finish reason changes nothing.
  const auto nulls = run(Answer::lines({data(Server::chunk({{"content", "a"}}, "")),
                                        R"(data: {"choices":[{"delta":{"content":"b"},"finish_reason":null}]})"}));
  // "b" arrives after the empty finish reason, so that one did not end the stream; Finished comes
  // from the lines running out.
  EXPECT_EQ(nulls.chunks, (Chunks{token("a"), token("b"), finished}));
}

TEST_F(StreamReadingTest, LineEndsMayBeAnyOfTheThreeAndFallAnywhere) {
  Answer answer;
  // This answer is put together piece by piece instead of by Answer::lines(), so the content type
  // is set by hand.
  answer.reply.content_type = "text/event-stream";
  const std::string a = data(Server::content("a"));
  const std::string b = data(Server::content("b"));
  const std::string c = data(Server::content("c"));
  // The first line is cut after nine characters, and its CR and LF arrive in separate pieces yet
  // form one line end. "b" ends with a lone CR, with "dat" of the next line in the same piece. "c"
  // ends with a lone LF, followed by a blank line that ends in CR LF. The end marker is cut in the
  // middle.
  for (std::string piece : {a.substr(0, 9), a.substr(9) + "\r", std::string("\n"), b + "\r" + c.substr(0, 3),
                            c.substr(3) + "\n\r\n", std::string("data: [DO"), std::string("NE]\r\n")})
    answer.reply.chunks.push_back({piece});
  const auto out = run(std::move(answer));
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.chunks, (Chunks{token("a"), token("b"), token("c"), finished}));
}

TEST_F(StreamReadingTest, ALineBeyondTheCapFailsTheCall) {
  Answer answer;
  answer.reply.content_type = "text/event-stream";
  // A complete line goes first: its token is delivered at once and stays delivered although the
  // call fails later.
  answer.reply.chunks.push_back({data(Server::content("kept")) + "\n"});
  const std::string block(1 << 20, 'x');
  answer.reply.chunks.push_back({"data: "});
  // The <= sends one block more than the cap holds. With the 16 MiB named in the error and blocks
  // of 1 MiB, that is 17 blocks without a line end.
  for (size_t sent = 0; sent <= InferenceClient::kMaxLineBytes; sent += block.size())
    answer.reply.chunks.push_back({block});
  const auto out = run(std::move(answer));
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error(), CallError(AgentError::service("inference stream line longer than 16 MiB")));
  EXPECT_EQ(out.chunks, (Chunks{token("kept")}));
  // Giving up in the middle of a line also closes the activity, exactly once.
  EXPECT_EQ(activity_.ends.load(), 1);
}

}  // namespace
}  // namespace halyard
