/*
 * Exercises LiveTurns without a network: fake backends supply the events of a turn, and recording
 * sinks stand in for the phones' streams. A turn starts with an id, a request, a backend factory
 * and a sink; its events are then kept under the id and passed to the sink attached at the time.
 * Since this needs the main thread, tests pump through settle() or until() before comparing what a
 * sink received. A later resume() or start() with the same id works from the record, provided the
 * sink has the same owner.
 */
#include "halyard/phonelink/server/live_turns.h"

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "testkit/halyard/event_pump.h"
#include "testkit/halyard/log_capture.h"

namespace halyard {
namespace {

using testing_phone::FakeBackend;

// Writes each event as its kind, with a colon and the text when there is any: Token{"a"} becomes
// "token:a" and Done becomes "done". The owner string decides whose turn it is, so sinks made with
// the default count as the same phone.
class RecordingSink final : public TurnSink {
 public:
  explicit RecordingSink(std::string phone = "phone A") : phone_(std::move(phone)) {}
  void send(const wire::Event& event) override { kinds.push_back(event.text ? event.kind + ":" + *event.text : event.kind); }
  std::string owner() const override { return phone_; }
  std::vector<std::string> kinds;

 private:
  std::string phone_;
};

class LiveTurnsTest : public ::testing::Test, public testing_phone::ServerFixture {
 protected:
  // Pairing is pumped through before the test begins, so that work it posts doesn't fall into the
  // changes a test counts.
  void SetUp() override {
    pairPhone();
    pump();
  }
  // Pumps the main thread until the turn has finished (the bound only stops a broken test).
  bool settle(const std::string& id) {
    // The turn is looked up afresh in each round, and an id that isn't there counts as not
    // finished.
    return until([&] {
      const auto turn = turns.find(id);
      return turn && turn->isFinished;
    });
  }
  bool until(const std::function<bool()>& done) {
    const bool reached = testkit::pumpUntil([&] {
      main.runPending();
      return done();
    });
    // Work posted in the same round that met the condition may still be queued, so the queue is
    // run once more before the caller checks sinks, logs or the monitor.
    main.runPending();
    return reached;
  }
  void runTurn(const std::string& id, const std::shared_ptr<TurnSink>& sink, const wire::Request& request = {}) {
    turns.start(id, request, backends.factory(), sink);
  }
  testkit::HalyardLogCapture logs;
};

TEST_F(LiveTurnsTest, ATurnIsRecordedAndReplayedAsAsked) {
  // The whole script is yielded before the turn starts; the stream holds the events until the turn
  // reads them.
  backends.add()->script({events::Thinking{"t"}, events::Token{"a"}, events::Token{"b"}, events::Token{"c"},
                          events::Done{}});
  auto first = std::make_shared<RecordingSink>();
  runTurn("T", first);
  ASSERT_TRUE(settle("T"));
  const std::vector<std::string> all = {"thinking:t", "token:a", "token:b", "token:c", "done"};
  EXPECT_EQ(first->kinds, all);
  EXPECT_TRUE(logs.contains(LogCategory::server, "answered: 3 tokens"));

  // The record is 0 thinking, 1 a, 2 b, 3 c, 4 done, so resuming from 3 gives "token:c" and
  // "done". An index past the end still succeeds but sends nothing, a negative one counts as 0,
  // and an unknown id returns false and leaves the sink untouched.
  const struct {
    const char* name;
    std::function<void(const std::shared_ptr<TurnSink>&)> act;
    std::vector<std::string> expected;
  } cases[] = {
      {"a chat naming a finished turn replays it whole", [&](auto sink) { runTurn("T", sink); }, all},
      {"resume from 3", [&](auto sink) { EXPECT_TRUE(turns.resume("T", 3, sink)); }, {"token:c", "done"}},
      {"resume past the end", [&](auto sink) { EXPECT_TRUE(turns.resume("T", 99, sink)); }, {}},
      {"resume from a negative index", [&](auto sink) { EXPECT_TRUE(turns.resume("T", -5, sink)); }, all},
      {"resume of an unknown turn", [&](auto sink) { EXPECT_FALSE(turns.resume("U", 0, sink)); }, {}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    c.act(sink);
    pump();
    EXPECT_EQ(sink->kinds, c.expected) << c.name;
  }
  EXPECT_EQ(*backends.calls, 1) << "no turn ran twice";
  EXPECT_TRUE(logs.contains(LogCategory::server, "turn already running; attaching"));
}

TEST_F(LiveTurnsTest, AnotherPhoneCannotResumeOrJoinATurn) {
  backends.add()->script({events::Token{"secret"}, events::Done{}});
  runTurn("T", std::make_shared<RecordingSink>("phone A"));
  ASSERT_TRUE(settle("T"));
  auto other = std::make_shared<RecordingSink>("phone B");
  EXPECT_FALSE(turns.resume("T", 0, other));
  // Starting a turn under an id that belongs to another phone neither replays it nor runs a new
  // one; the sink just gets "unknown". The third sink is a new object too but is let in, so
  // ownership goes by owner() and not by the sink.
  runTurn("T", other);
  EXPECT_EQ(other->kinds, (std::vector<std::string>{"unknown"}));
  auto same = std::make_shared<RecordingSink>("phone A");
  EXPECT_TRUE(turns.resume("T", 0, same));
  EXPECT_EQ(same->kinds, (std::vector<std::string>{"token:secret", "done"}));
}

TEST_F(LiveTurnsTest, ASecondStreamTakesTheLiveEvents) {
  auto backend = backends.add();
  auto first = std::make_shared<RecordingSink>();
  runTurn("T", first);
  ASSERT_TRUE(until([&] { return !backend->conversations().empty(); }));
  backend->events.yield(events::Token{"one"});
  ASSERT_TRUE(until([&] { return !first->kinds.empty(); }));
  auto second = std::make_shared<RecordingSink>();
  // "one" is event 0 and has been delivered, so resuming from 1 replays nothing and only moves the
  // live events over. The first sink must then stay at "token:one", because a turn feeds one sink
  // at a time.
  EXPECT_TRUE(turns.resume("T", 1, second));
  backend->script({events::Token{"two"}, events::Done{}});
  ASSERT_TRUE(settle("T"));
  EXPECT_EQ(first->kinds, (std::vector<std::string>{"token:one"}));
  EXPECT_EQ(second->kinds, (std::vector<std::string>{"token:two", "done"}));

  // A sink that went away gets nothing; the events are still kept.
  auto third = backends.add();
  auto gone = std::make_shared<RecordingSink>();
  runTurn("G", gone);
  // This drops the test's only reference while the turn is still running. The turn must cope with
  // a sink that no longer exists and go on recording.
  gone.reset();
  third->script({events::Token{"kept"}, events::Done{}});
  ASSERT_TRUE(settle("G"));
  EXPECT_EQ(turns.find("G")->events.size(), 2u);
}

TEST_F(LiveTurnsTest, RefusedTurnsSendFailedAndDone) {
  // One backend is queued, so the order of the rows matters: the first turn gets it and is refused
  // for its reason, and the second finds the queue empty and gets the factory's failure.
  backends.add()->reason = "The model is still downloading (40%).";
  const struct {
    const char* id;
    std::vector<std::string> expected;
    const char* logged;
  } cases[] = {
      {"unavailable", {"failed:The model is still downloading (40%).", "done"},
       "refusing request — The model is still downloading (40%)."},
      {"no backend", {"failed:The model isn't downloaded yet.", "done"},
       "refusing request — backend unavailable: The model isn't downloaded yet."},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    runTurn(c.id, sink);
    ASSERT_TRUE(settle(c.id)) << c.id;
    EXPECT_EQ(sink->kinds, c.expected) << c.id;
    EXPECT_TRUE(logs.contains(LogCategory::server, c.logged)) << c.id;
  }
  EXPECT_FALSE(logs.contains(LogCategory::server, "answered:"));
  // A refused turn must leave no trace in the monitor: no request is being served and the state is
  // back to connected.
  EXPECT_EQ(monitor.servingRequests(), 0);
  EXPECT_EQ(monitor.state(), PhoneLinkMonitor::State::connected());
}

TEST_F(LiveTurnsTest, TheBackendHearsThePhonesHistoryAndPlace) {
  auto backend = backends.add();
  backend->script({events::Token{"a"}, events::Token{"b"}, events::Failed{"tool down"}, events::Done{}});
  wire::Request request;
  request.place = "Leith, Edinburgh";
  request.history = std::vector<wire::RequestTurn>{
      {"user", "Hi", std::vector<wire::Attachment>{{"ok.jpg", "/9g="}, {"bad.jpg", "not base64!"}, {"none.jpg", {}}}},
      {"assistant", "Hello", {}},
      {"system", "odd", {}},
      {"User", "also odd", {}},
  };
  const int before = monitorChanges;
  runTurn("H", std::make_shared<RecordingSink>(), request);
  ASSERT_TRUE(settle("H"));

  const auto conversation = backend->conversations().at(0);
  ASSERT_EQ(conversation.size(), 4u);
  // Only the exact word "user" gives the user role. "assistant", "system" and the capitalised
  // "User" all end up as assistant.
  const ChatMessage::Role expected[] = {ChatMessage::Role::user, ChatMessage::Role::assistant,
                                        ChatMessage::Role::assistant, ChatMessage::Role::assistant};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(conversation[i].role, expected[i]) << i;
  const auto& pictures = conversation[0].attachments;
  ASSERT_EQ(pictures.size(), 3u);
  // "/9g=" decodes to the two bytes ff d8. A picture that can't be decoded, or came without data,
  // stays in the list under its name with no data, so the count remains three.
  EXPECT_EQ(pictures[0].data, std::string("\xff\xd8", 2));
  EXPECT_FALSE(pictures[1].data);
  EXPECT_EQ(pictures[1].name, "bad.jpg");
  EXPECT_FALSE(pictures[2].data);
  EXPECT_EQ(backend->asker(), (Asker{"Leith, Edinburgh", true}));
  EXPECT_TRUE(logs.contains(LogCategory::server, "answered: 2 tokens, failed: tool down"));
  // requestBegan, one beginWriting for two tokens, endRequest.
  EXPECT_EQ(monitorChanges - before, 3);

  auto empty = backends.add();
  empty->script({events::Done{}});
  runTurn("E", std::make_shared<RecordingSink>());
  ASSERT_TRUE(settle("E"));
  EXPECT_TRUE(empty->conversations().at(0).empty()) << "an empty history still runs";
}

TEST_F(LiveTurnsTest, KeepsSixteenFinishedTurnsAndEveryRunningOne) {
  for (int i = 0; i < 16; ++i) {
    backends.add()->script({events::Done{}});
    runTurn("F" + std::to_string(i), std::make_shared<RecordingSink>());
    ASSERT_TRUE(settle("F" + std::to_string(i)));
  }
  EXPECT_EQ(turns.count(), 16u);
  backends.add()->script({events::Done{}});
  runTurn("F16", std::make_shared<RecordingSink>());
  // Starting the seventeenth turn is what removes F0, so this is checked before F16 has been
  // waited for.
  EXPECT_FALSE(turns.find("F0")) << "the oldest finished turn goes";
  EXPECT_TRUE(turns.find("F1"));
  ASSERT_TRUE(settle("F16"));

  // Seventeen running turns (their backends never answer) are all kept, and one more.
  LiveTurns running({main, workers, monitor});
  testing_phone::FakeFactory never;
  for (int i = 0; i < 18; ++i) {
    // Each turn gets a backend of its own whose stream is never fed or finished, so all of them
    // stay running. 18 is above the sixteen kept once finished, which shows that running turns are
    // not dropped to meet that limit.
    never.add();
    running.start("R" + std::to_string(i), {}, never.factory(), std::make_shared<RecordingSink>());
  }
  EXPECT_EQ(running.count(), 18u);
}

}  // namespace
}  // namespace halyard
