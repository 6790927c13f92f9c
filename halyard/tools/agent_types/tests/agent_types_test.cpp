/*
 * Covers the values a turn is made of and the stream that carries them. Tool names become labels,
 * events fold into a chat message, citations and call errors compare and convert, and the stream
 * is read across threads, after its listener leaves and under a cancel flag. The last test joins
 * these parts by running a whole turn through UnavailableBackend.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include "halyard/tools/agent_types/agent_backend.h"
#include "halyard/tools/agent_types/call_error.h"
#include "halyard/transcript/chat_message.h"

namespace halyard {
namespace {

TEST(ToolActivityTest, LabelsAndSourcesByName) {
  struct Row {
    const char* tool;
    const char* label;
    const char* source;
  };
  // Names without a fixed wording are built from the name: a known namespace is dropped, runs of
  // underscores become one space and the first letter is raised, so "__a__b" gives "A b". A
  // namespace with nothing after it is kept, so "icloud_" gives "Icloud". Raising a sharp s gives
  // two letters, hence "SSig". A name with no known source falls back to "Documents".
  const Row rows[] = {
      {"save_note", "Saving a note", "Documents folder"},
      {"remember", "Remembering", "Documents folder"},
      {"search_web", "Searching the web", "The web"},
      {"search_notes", "Searching your notes", "Documents folder"},
      {"list_remembered", "Checking what you asked me to remember", "Documents folder"},
      {"update_note", "Updating a note", "Documents folder"},
      {"delete_note", "Deleting a note", "Documents folder"},
      {"revise_note", "Revising a note", "Documents folder"},
      {"update_setting", "Update setting", "Documents"},
      {"icloud_get_document", "Get document", "Documents"},  // the namespace is not worded
      {"icloud_search_documents", "Search documents", "Documents"},
      {"imessage_search_messages", "Search messages", "Messages"},
      {"icloud_", "Icloud", "Documents"},
      {"iMessage_search_messages", "IMessage search messages", "Documents"},
      {"Search_Web", "Search Web", "Documents"},  // both tables compare whole names with case
      {"___", "___", "Documents"},                // nothing left: the name itself
      {"", "", "Documents"},
      {"__a__b", "A b", "Documents"},
      {"_\xC3\x9F" "ig_", "SSig", "Documents"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ToolActivity::label(row.tool), row.label) << row.tool;
    EXPECT_EQ(ToolActivity::source(row.tool), row.source) << row.tool;
  }
}

TEST(ChatMessageTest, RolesReadOnlyTheirExactTexts) {
  EXPECT_EQ(ChatMessage::roleFromText("user"), ChatMessage::Role::user);
  EXPECT_EQ(ChatMessage::roleFromText("assistant"), ChatMessage::Role::assistant);
  // Neither case nor surrounding space is forgiven, and an unknown role gives nothing instead of a
  // default.
  for (const char* text : {"system", "User", "ASSISTANT", " user", ""})
    EXPECT_EQ(ChatMessage::roleFromText(text), std::nullopt) << text;
  EXPECT_EQ(ChatMessage::roleText(ChatMessage::Role::assistant), "assistant");
  EXPECT_EQ(ChatMessage::roleText(ChatMessage::Role::user), "user");
}

TEST(ChatMessageTest, ANewEntryStartsEmptyWithItsOwnId) {
  const ChatMessage a(ChatMessage::Role::user, "hi");
  const ChatMessage b(ChatMessage::Role::user, "hi");
  // Each new message gets its own id, and equality includes it, so two entries with the same role
  // and text still differ.
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.text, "hi");
  EXPECT_TRUE(a.attachments.empty() && a.thinking.empty() && a.activity.empty() && a.citations.empty());
  EXPECT_FALSE(a.isStreaming || a.hasHeardBack || a.failure.has_value());
  // A copy keeps the id, so it stays equal until one of its fields changes.
  ChatMessage copy = a;
  EXPECT_EQ(copy, a);
  copy.activity.push_back(ToolActivity{Uuid::random(), "remember", "{}", {}});
  EXPECT_NE(copy, a);
}

TEST(ChatMessageTest, EventsFoldIntoTheAnswer) {
  ChatMessage answer(ChatMessage::Role::assistant, "");
  answer.isStreaming = true;
  // The stranger is never started, so its ToolFinished has no entry to land on.
  const Uuid first = Uuid::random(), second = Uuid::random(), stranger = Uuid::random();
  const std::vector<Citation> sources = {{"a.pdf", "docs/a.pdf", "/r/docs/a.pdf", "p3", std::nullopt}};
  const AgentEvent script[] = {
      events::Thinking{"hm"},
      events::ToolStarted{first, "search_web", R"({"query":"x"})"},
      events::ToolStarted{second, "remember", "{}"},
      events::ToolFinished{stranger, "nobody's"},
      events::ToolFinished{first, "3 results"},
      events::ToolFailed{first, "too late: already done"},
      events::ToolFailed{second, "nothing to remember"},
      events::Token{"Hel"},
      events::Token{"lo"},
      events::Citations{sources},
      events::ApplySetting{{"location", "off"}},
      events::Failed{"first"},
      events::Failed{"second"},
  };
  for (const auto& event : script) answer.apply(event);
  EXPECT_TRUE(answer.hasHeardBack);
  // Failed does not end the streaming state; only the Done applied at the end does.
  EXPECT_TRUE(answer.isStreaming);
  EXPECT_EQ(answer.text, "Hello");
  EXPECT_EQ(answer.thinking, "hm");
  // One entry for each ToolStarted, in order; the stranger's result has not added a third.
  ASSERT_EQ(answer.activity.size(), 2u);
  // The first outcome stands: the later ToolFailed for the same id does not replace "3 results".
  EXPECT_EQ(answer.activity[0].state, ToolActivity::State::done("3 results"));
  EXPECT_EQ(answer.activity[1].state, ToolActivity::State::failed("nothing to remember"));
  EXPECT_EQ(answer.citations, sources);
  // Failures do not pile up as tokens do: the later text replaces the earlier one.
  EXPECT_EQ(answer.failure, "second");
  answer.apply(events::Done{});
  EXPECT_FALSE(answer.isStreaming);
}

TEST(ToolActivityTest, StatesCompareByCaseAndText) {
  using S = ToolActivity::State;
  EXPECT_EQ(S::running(), S::running());
  // The text is the same, so only the case tells these two apart.
  EXPECT_NE(S::done("x"), S::failed("x"));
  EXPECT_NE(S::done("x"), S::done("y"));
}

TEST(CitationTest, OneItemToAListByPathYetEqualOnlyWithEveryField) {
  const Citation a{"Report", "docs/r.pdf", std::nullopt, std::nullopt, std::nullopt};
  Citation b = a;
  b.name = "Report (draft)";
  // Identity follows the path alone, so a renamed citation is still the same list item although
  // the two are not equal.
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_NE(a, b);
  Citation c = a;
  c.detail = "";
  EXPECT_NE(a, c);  // absent differs from present-and-empty
  // The set uses full equality, not identity: a, b and c share a path but stay three entries, and
  // only the repeated a is dropped.
  std::unordered_set<Citation> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
  // A hash may collide for unequal values, but this one is expected to tell an absent detail from
  // an empty one.
  EXPECT_NE(std::hash<Citation>{}(a), std::hash<Citation>{}(c));
}

TEST(CallErrorTest, CarriesTheTextAndTellsCancellationApart) {
  // The conversion from AgentError is implicit, which lets an agent error stand wherever a call
  // error is wanted.
  const CallError config = AgentError::config("bad MCP url: x");
  EXPECT_EQ(config.kind, CallError::Kind::config);
  EXPECT_EQ(config.description(), "bad MCP url: x");
  EXPECT_EQ(CallError(AgentError::service("icloud MCP HTTP 401")).kind, CallError::Kind::service);
  const CallError refused = CallError::fromHttp({common::http_client::Error::Kind::cannotConnect, "Couldn't connect to server"});
  EXPECT_EQ(refused.kind, CallError::Kind::transport);
  EXPECT_EQ(refused.description(), "Couldn't connect to server");
  EXPECT_FALSE(refused.isCancelled());
  EXPECT_TRUE(CallError::fromHttp({common::http_client::Error::Kind::cancelled, "cancelled"}).isCancelled());
}

TEST(AgentEventStreamTest, DeliversInOrderAcrossThreadsThenEnds) {
  AgentEventStream stream;
  // The lambda captures a copy, which shares its state with the stream read below. yield() and
  // finish() are const, so they can be called on a captured copy.
  std::thread producer([stream] {
    for (int i = 0; i < 200; ++i) stream.yield(events::Token{std::to_string(i)});
    stream.yield(events::Done{});
    stream.finish();
    // Comes after finish() and must be dropped: 200 tokens and one Done make the 201 events
    // expected below.
    stream.yield(events::Token{"after the end"});
  });
  // May start before the producer has yielded anything; it blocks until the stream is finished and
  // drained.
  const auto events = stream.collect();
  // Joined before the last next(), so the late yield has been tried by then and would be seen if
  // it had been kept.
  producer.join();
  ASSERT_EQ(events.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::get<events::Token>(events[i]).text, std::to_string(i));
  EXPECT_TRUE(std::holds_alternative<events::Done>(events.back()));
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AgentEventStreamTest, AListenerThatLeavesTellsTheProducer) {
  AgentEventStream stream;
  stream.yield(events::Token{"a"});
  EXPECT_FALSE(stream.listenerGone().cancelled());
  stream.stopListening();
  EXPECT_TRUE(stream.listenerGone().cancelled());
  stream.yield(events::Token{"b"});
  // Both tokens are gone: "a" was buffered and then cleared, "b" was refused because the listener
  // had left.
  EXPECT_EQ(stream.tryNext(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);  // does not wait for a finish that may never come
}

TEST(AgentEventStreamTest, AWaitingReaderStopsWithItsOwnFlag) {
  AgentEventStream stream;
  common::CancelFlag cancel;
  // The thread cancels its own copy of the flag, so the test relies on copies sharing one state;
  // otherwise the wait below would not end.
  std::thread stopper([cancel] { cancel.cancel(); });
  // Nothing is yielded or finished here, so only the flag can end the wait. A cancel that comes
  // during the wait is noticed at the next look, about 20 milliseconds later at most.
  EXPECT_EQ(stream.next(&cancel), std::nullopt);
  stopper.join();
  // Giving up one read does not end the stream: it can still be yielded to and read again.
  EXPECT_FALSE(stream.finished());
}

TEST(UnavailableBackendTest, EveryTurnFailsWithTheReasonThenEnds) {
  UnavailableBackend backend("The model is still downloading (42%).");
  // Called through the base class, as the app does, so both the overrides and the inherited
  // defaults are reached.
  AgentBackend& any = backend;
  const common::CancelFlag cancel;
  // collect() does not block here, because the stream is already finished when it is returned.
  const auto events = any.stream({ChatMessage(ChatMessage::Role::user, "hi")}).collect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], AgentEvent(events::Failed{"The model is still downloading (42%)."}));
  EXPECT_EQ(events[1], AgentEvent(events::Done{}));
  EXPECT_EQ(any.availability(cancel), "The model is still downloading (42%).");
  // With no turn to run, the next three calls have nothing to act on and only need to return.
  any.setAsker(Asker{"Leith", true});
  any.cancel();
  any.warmUp(cancel);
  EXPECT_EQ(any.title("q", "a", cancel), std::nullopt);
}

}  // namespace
}  // namespace halyard
