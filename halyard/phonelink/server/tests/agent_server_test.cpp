/*
 * Plays the phone's side against AgentServer and checks what the phone receives, when connections
 * close, and what the monitor and the log report. A TestPhone connects to the server's port, while
 * a FakeTransport is handed straight to server.accept(), which lets a test choose the source
 * address, the bytes and their timing. Either way the order is the same: take the challenge, give
 * the codec the channel key, send the line from authFor(), and only then seal requests and open
 * replies. The tests drive the main thread themselves, so timeouts come from main.advance() and
 * posted work has to be run before its effects are checked.
 */
#include "halyard/phonelink/server/agent_server.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "halyard/phonelink/wire/security.h"
#include "server_fixture.h"
#include "test_phone.h"
#include "testkit/halyard/event_pump.h"
#include "testkit/halyard/log_capture.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using testing_phone::FakeTransport;
using testing_phone::TestPhone;

// The server, store, monitor, index and backends used below are inherited from ServerFixture.
// GoogleTest builds a new fixture object for each test, so pairings and connections don't carry
// over from one test to the next.
class AgentServerTest : public ::testing::Test, public testing_phone::ServerFixture {
 protected:
  void SetUp() override {
    server.start();
    // A fatal failure in SetUp keeps the test body from running, so without a listener a test
    // stops here rather than failing later on a connection.
    ASSERT_TRUE(server.listening());
  }
  std::unique_ptr<TestPhone> phone() {
    // The phone gets a callback that pumps the test's main thread. The callback captures the
    // fixture, so a phone must not outlive its test.
    return std::make_unique<TestPhone>(server.port(), [this] { pump(); });
  }
  // Pumps until the monitor has settled on a count.
  bool monitorSees(int64_t open) {
    // Pending main-thread work runs before each look at the count, since the count changes there.
    // The wait ends at the first match, so a test that means to see a connection end has to see it
    // open first; otherwise a count of 0 could be the one from before it was counted.
    return testkit::pumpUntil([&] {
      main.runPending();
      return monitor.openConnections() == open;
    });
  }
  // As a member, the capture is in place before SetUp() starts the server, so the "listening" line
  // written by start() is among the captured ones.
  testkit::HalyardLogCapture logs;
};

TEST_F(AgentServerTest, EveryConnectionOpensWithItsOwnChallenge) {
  auto a = phone();
  auto b = phone();
  const auto first = a->nextPlainEvent();
  const auto second = b->nextPlainEvent();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, "challenge");
  EXPECT_EQ(first->text->size(), 32u);
  EXPECT_NE(first->text, second->text);

  const uint16_t port = server.port();
  // An unchanged port would not by itself rule out a second listener. The log line is therefore
  // counted as well, and another phone connects afterwards to show that the first listener still
  // accepts.
  server.start();
  EXPECT_EQ(server.port(), port) << "a second start leaves the one listener";
  size_t listening = 0;
  for (const auto& line : logs.lines(LogCategory::server))
    listening += line == "agent server listening on " + std::to_string(port) + ", advertising _homestead._tcp";
  EXPECT_EQ(listening, 1u);
  auto c = phone();
  EXPECT_EQ(c->nextPlainEvent()->kind, "challenge");
}

TEST_F(AgentServerTest, RefusalsSendTwoPlainLinesAndCloseHalfASecondLater) {
  // Each row builds the line the phone sends in place of a proper authentication, and names the
  // refusal expected for it. The key from pairPhone() is passed in so that a row can choose
  // between using it and ignoring it.
  const struct {
    const char* name;
    bool paired;
    std::function<std::string(TestPhone&, const crypto::Key32&)> authLine;
    std::string_view expected;
  } cases[] = {
      {"not JSON", true, [](TestPhone&, const crypto::Key32&) { return std::string("hello\n"); }, refusals::kExpectedAuth},
      {"valid tag, kind not auth", true,
       [](TestPhone& p, const crypto::Key32& key) {
         // The kind is changed after authFor() has made the line, and only in the case of one
         // letter. Getting kExpectedAuth rather than kWrongDevice shows that the kind is matched
         // exactly and that a wrong kind is not reported as a wrong key.
         p.codec.channelKey = key;
         auto line = p.codec.authFor(p.challenge);
         line.replace(line.find("\"auth\""), 6, "\"Auth\"");
         return line;
       },
       refusals::kExpectedAuth},
      {"wrong tag", true,
       [](TestPhone& p, const crypto::Key32&) {
         p.codec.channelKey = crypto::Key32{7};
         return p.codec.authFor(p.challenge);
       },
       refusals::kWrongDevice},
      {"not paired, valid tag", false,
       [](TestPhone& p, const crypto::Key32& key) {
         // With nothing paired, the right key is answered with kNotPaired, and so is the codec's
         // untouched key in the next row. The refusal therefore doesn't depend on whether the tag
         // was good.
         p.codec.channelKey = key;
         return p.codec.authFor(p.challenge);
       },
       refusals::kNotPaired},
      {"not paired, bad tag", false,
       [](TestPhone& p, const crypto::Key32&) { return p.codec.authFor(p.challenge); }, refusals::kNotPaired},
  };
  for (const auto& c : cases) {
    const crypto::Key32 key = pairPhone();
    // The store is cleared after pairing, so the row still has a real key in hand although the
    // server no longer knows it.
    if (!c.paired) store.clear();
    auto p = phone();
    // The raw challenge is kept on the phone because the rows' functions pass p.challenge to
    // authFor(). If no line arrives, value() throws and the test fails here.
    p->challenge = p->nextLine().value();
    p->send(c.authLine(*p, key));
    // Both lines are read as plain events: no sealed channel exists yet, so a refused phone must
    // be able to read them without a key.
    const auto failed = p->nextPlainEvent();
    const auto done = p->nextPlainEvent();
    ASSERT_TRUE(failed && done) << c.name;
    EXPECT_EQ(failed->kind, "failed") << c.name;
    EXPECT_EQ(failed->text, std::string(c.expected)) << c.name;
    EXPECT_EQ(done->kind, "done") << c.name;

    // 400 ms lies short of the half second and 400 + 150 = 550 ms lies past it, which brackets the
    // delayed close. A line sent in between must neither be answered nor start a second refusal.
    main.advance(400ms);
    p->send("{\"kind\":\"auth\"}\n");  // ignored after a refusal
    EXPECT_EQ(p->pendingLines(), 0u) << c.name;
    main.advance(150ms);
    EXPECT_TRUE(p->waitForClose()) << c.name;
    EXPECT_FALSE(p->nextLine()) << c.name;
  }
  EXPECT_TRUE(logs.contains(LogCategory::server, "auth failed for 'Test iPhone'"));
}

TEST_F(AgentServerTest, AuthenticatesAndAnswersARequestSentInTheSameRead) {
  const crypto::Key32 key = pairPhone();
  auto p = phone();
  p->codec.channelKey = key;
  const std::string challenge = p->nextLine().value();
  // The request is sealed before "ready" has been read, and both lines go out in one send. The
  // server must keep the bytes behind the first newline and treat them as a sealed line; if it
  // dropped them, "ready" would arrive but no status would follow.
  std::string both = p->codec.authFor(challenge);
  both += p->codec.seal(wire::Request{.kind = "status"});
  p->send(both);

  EXPECT_EQ(p->nextEvent()->kind, "ready");
  const auto status = p->nextEvent();
  // The event and its status payload can each be missing, and the lines below dereference both, so
  // this has to be an ASSERT.
  ASSERT_TRUE(status && status->status);
  EXPECT_EQ(status->kind, "status");
  EXPECT_EQ(status->status->documents.indexed, 3);
  ASSERT_EQ(status->status->recentDocuments.size(), 1u);
  EXPECT_FALSE(status->status->recentDocuments[0].fileURL) << "no file URL leaves this machine";
  EXPECT_EQ(p->nextEvent()->kind, "done");
  EXPECT_TRUE(monitorSees(1));
  EXPECT_EQ(monitor.deviceName(), "Test iPhone");
  EXPECT_TRUE(logs.contains(LogCategory::server, "authenticated 'Test iPhone'"));
}

TEST_F(AgentServerTest, RequestsWithoutATurnAreAnsweredAndTheConnectionStaysOpen) {
  auto p = phone();
  ASSERT_TRUE(p->handshake(pairPhone()));
  // A resume that names no turn and one that names a turn nobody started both get the single event
  // "unknown". No "done" follows it, or the next nextEvent() would return that instead.
  p->request({.kind = "resume"});
  EXPECT_EQ(p->nextEvent()->kind, "unknown");
  p->request({.kind = "resume", .turn = "nobody"});
  EXPECT_EQ(p->nextEvent()->kind, "unknown");
  // Kinds are case-sensitive: "Chat" is refused with "failed" and "done". The status request after
  // it shows that such a refusal, unlike a failed authentication, leaves the connection usable.
  p->request({.kind = "Chat"});
  const auto failed = p->nextEvent();
  EXPECT_EQ(failed->kind, "failed");
  EXPECT_EQ(failed->text, std::string(refusals::kUnknownRequest));
  EXPECT_EQ(p->nextEvent()->kind, "done");
  p->request({.kind = "status"});
  EXPECT_EQ(p->nextEvent()->kind, "status");
  EXPECT_EQ(p->nextEvent()->kind, "done");
  EXPECT_TRUE(logs.contains(LogCategory::server, "resume: no such turn"));
}

TEST_F(AgentServerTest, LinesThatDoNotOpenEndTheConnectionSilently) {
  const crypto::Key32 key = pairPhone();
  // The lines are built after the handshake because the second row sends back p.lastLine, the last
  // line received from the server, with its newline restored. It was sealed under the right key
  // and still must not open, so a line is good in one direction only.
  const struct {
    const char* name;
    std::function<std::string(TestPhone&)> line;
  } cases[] = {
      {"plaintext request", [](TestPhone&) { return std::string("{\"kind\":\"status\"}\n"); }},
      {"our own ready line reflected", [](TestPhone& p) { return p.lastLine + "\n"; }},
  };
  for (const auto& c : cases) {
    auto p = phone();
    ASSERT_TRUE(p->handshake(key)) << c.name;
    // One open connection is waited for first, so that the 0 checked after the close means this
    // connection ended and not that it had yet to be counted.
    ASSERT_TRUE(monitorSees(1)) << c.name;
    p->send(c.line(*p));
    EXPECT_TRUE(p->waitForClose()) << c.name;
    EXPECT_TRUE(monitorSees(0)) << c.name;
  }
  EXPECT_TRUE(logs.contains(LogCategory::server, "dropping connection: undecryptable or malformed frame"));
}

TEST_F(AgentServerTest, AReplayedRequestNeverRunsTwice) {
  auto p = phone();
  ASSERT_TRUE(p->handshake(pairPhone()));
  const std::string line = p->codec.seal({.kind = "status"});
  p->send(line);
  EXPECT_EQ(p->nextEvent()->kind, "status");
  EXPECT_EQ(p->nextEvent()->kind, "done");
  // The same sealed bytes that were just answered now end the connection. One index fetch in total
  // shows that the repeat was turned away before it ran.
  p->send(line);
  EXPECT_TRUE(p->waitForClose());
  EXPECT_EQ(index.fetches, 1);
}

TEST_F(AgentServerTest, UnauthenticatedPeersAreHeldShort) {
  {  // a line over 64 KiB before authentication
    auto p = phone();
    ASSERT_TRUE(p->nextLine());
    // There is no newline in these bytes, so the limit has to apply to a line still being
    // collected. A check made only on complete lines would let the buffer grow.
    p->send(std::string(link_limits::kLineBeforeAuth + 10, 'x'));
    EXPECT_TRUE(p->waitForClose());
    EXPECT_FALSE(p->nextLine());
  }
  {  // not a byte within 3 to 6 s
    auto p = phone();
    ASSERT_TRUE(p->nextLine());
    // 2.9 s is before the window and 2.9 + 3.2 = 6.1 s is after it, so the test holds wherever
    // between 3 and 6 s the server closes.
    main.advance(2900ms);
    EXPECT_EQ(p->pendingLines(), 0u);
    main.advance(3200ms);
    EXPECT_TRUE(p->waitForClose());
  }
  {  // no authentication within 10 s
    auto p = phone();
    ASSERT_TRUE(p->nextLine());
    // An unfinished line is enough to get past the limit on silence, which leaves the overall
    // limit to be tested: 9.9 s is just inside it, 9.9 + 0.2 = 10.1 s just outside.
    p->send("{\"kind\":");
    main.advance(9900ms);
    EXPECT_EQ(p->pendingLines(), 0u);
    main.advance(200ms);
    EXPECT_TRUE(p->waitForClose());
  }
  std::vector<std::shared_ptr<FakeTransport>> waiting;
  for (size_t i = 0; i < link_limits::kAwaitingPerSource; ++i) {
    waiting.push_back(std::make_shared<FakeTransport>());
    server.accept(waiting.back());
  }
  main.advance(link_limits::kAuthTimeout + 1s);
  EXPECT_EQ(server.awaitingAuthentication(), 0u) << "the time limit frees the places";
  // Several limits run on the same waiting connection. Whichever ends it first, a later one must
  // not close the stream again, hence exactly one close each.
  for (const auto& t : waiting) EXPECT_EQ(t->closes, 1);
}

// Authenticates a phone over a fake stream; the codec then seals and opens for it.
testing_phone::PhoneCodec authenticate(FakeTransport& transport, const crypto::Key32& key);

TEST_F(AgentServerTest, StrangersWaitingForAuthenticationOnlyDisplaceThemselves) {
  const crypto::Key32 key = pairPhone();
  // One host reopening connections in a loop keeps four places and closes its own oldest.
  std::vector<std::shared_ptr<FakeTransport>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_shared<FakeTransport>());
    flood.back()->from = "192.0.2.66";
    server.accept(flood.back());
    EXPECT_LE(server.awaitingAuthentication(), link_limits::kAwaitingPerSource);
  }
  // Four places per source means that of 40 connections, numbers 0 to 35 were closed, each pushed
  // out by the fourth one after it, and 36 to 39 still wait.
  for (size_t i = 0; i < flood.size(); ++i) EXPECT_EQ(flood[i]->closes, i + 4 < flood.size() ? 1 : 0) << i;

  // Every other place taken by one stranger per host: a newcomer takes the place of the oldest
  // waiting one.
  std::vector<std::shared_ptr<FakeTransport>> hosts;
  // The count starts at the four places the flooding host still holds, so the loop fills exactly
  // what is left. The index also ends the address, which makes every host a different source.
  for (size_t i = server.awaitingAuthentication(); i < link_limits::kAwaitingAuth; ++i) {
    hosts.push_back(std::make_shared<FakeTransport>());
    hosts.back()->from = "198.51.100." + std::to_string(i);
    server.accept(hosts.back());
  }
  ASSERT_EQ(server.awaitingAuthentication(), link_limits::kAwaitingAuth);
  // Until kHandshakeGrace has passed, a waiting connection still has its chance to authenticate.
  // Advancing by it makes all those waiting here open to displacement.
  main.advance(link_limits::kHandshakeGrace);
  auto phone = std::make_shared<FakeTransport>();
  phone->from = "192.0.2.2";
  server.accept(phone);
  EXPECT_EQ(phone->closes, 0);
  // Numbers 0 to 35 are already gone, so 36 is the oldest connection still waiting, and one close
  // is all the newcomer costs.
  EXPECT_EQ(flood[36]->closes, 1) << "the flooding host's oldest went";
  for (const auto& t : hosts) EXPECT_EQ(t->closes, 0);
  auto codec = authenticate(*phone, key);
  // authenticate() empties `sent` before it delivers the phone's line, so `sent` now holds the
  // server's reply alone. The last character is cut because open() takes a line without its
  // newline.
  EXPECT_EQ(codec.open(phone->sent.substr(0, phone->sent.size() - 1))->kind, "ready");

  // Thirty tries of the phone while the strangers keep reopening: every one gets through.
  int through = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    main.advance(link_limits::kHandshakeGrace);
    for (int i = 0; i < 3; ++i) {
      flood.push_back(std::make_shared<FakeTransport>());
      flood.back()->from = "192.0.2.66";
      server.accept(flood.back());
    }
    auto again = std::make_shared<FakeTransport>();
    again->from = "192.0.2.2";
    server.accept(again);
    auto phoneCodec = authenticate(*again, key);
    const auto ready = phoneCodec.open(again->sent.substr(0, again->sent.size() - 1));
    // An attempt counts only if "ready" opens under the phone's codec and the stream is still
    // open. The phone then closes it, so the attempts don't pile up as authenticated connections.
    through += ready && ready->kind == "ready" && again->closes == 0;
    again->close();
  }
  EXPECT_EQ(through, 30);
}

TEST_F(AgentServerTest, UnpairingOrPairingAnotherPhoneEndsItsConnectionsAtOnce) {
  // `closes` is the expected number of closes after the change. The last row saves the stored
  // pairing back as it was and expects 0, so the server must go by whether the pairing differs and
  // not by the mere fact of a save.
  const struct {
    const char* name;
    std::function<void()> change;
    int closes;
  } cases[] = {
      {"unpaired", [this] { store.clear(); }, 1},
      {"another phone paired", [this] { (void)pairPhone(); }, 1},
      {"the same phone saved again", [this] { store.save(*store.load()); }, 0},
  };
  for (const auto& c : cases) {
    // Each round pairs anew, because the first row leaves the store empty and the second leaves a
    // different pairing in it.
    const crypto::Key32 key = pairPhone();
    auto transport = std::make_shared<FakeTransport>();
    server.accept(transport);
    auto codec = authenticate(*transport, key);
    main.runPending();
    ASSERT_EQ(monitor.openConnections(), 1) << c.name;
    c.change();
    main.runPending();
    EXPECT_EQ(transport->closes, c.closes) << c.name;
    EXPECT_EQ(monitor.openConnections(), 1 - c.closes) << c.name;
    // A connection that survived its change is closed by hand; otherwise the next round would
    // start with one already open and its count of 1 would fail.
    if (!c.closes) transport->close();
    main.runPending();
  }
}

TEST_F(AgentServerTest, AnAuthenticatedPhoneSilentForTenMinutesIsClosedWithinHalfAMinuteMore) {
  const crypto::Key32 key = pairPhone();
  auto silent = std::make_shared<FakeTransport>();
  server.accept(silent);
  (void)authenticate(*silent, key);  // "ready" goes out: this side's word, not the phone's
  auto speaks = std::make_shared<FakeTransport>();
  server.accept(speaks);
  auto codec = authenticate(*speaks, key);
  // The second phone speaks at 9:00. The checks fall at 9:59 and 10:30 for the silent one, then at
  // 18:59 and 19:30, which is 9:59 and 10:30 after that request. The half minute of slack allows
  // for a check that runs at intervals and not at the exact moment.
  main.advance(9min);
  speaks->deliver(codec.seal({.kind = "resume"}));  // answered at once ("unknown")
  main.advance(59s);
  EXPECT_EQ(silent->closes, 0) << "at 9:59";
  main.advance(31s);
  EXPECT_EQ(silent->closes, 1) << "at 10:30";
  EXPECT_EQ(speaks->closes, 0);
  main.advance(8min + 29s);
  EXPECT_EQ(speaks->closes, 0) << "9:59 after its last request";
  main.advance(31s);
  EXPECT_EQ(speaks->closes, 1) << "10:30 after its last request";
  EXPECT_TRUE(logs.contains(LogCategory::server, "closing an idle connection"));
}

TEST_F(AgentServerTest, ThePhonesConnectionKeepsItsPlaceForItsHandshakeWhateverStrangersDo) {
  const crypto::Key32 key = pairPhone();
  // The oldest place: the phone's punched stream, still in its handshake.
  auto punched = std::make_shared<FakeTransport>();
  punched->punched = true;
  punched->from = "punched";
  server.accept(punched);
  // Every other place: one stranger per address, the first eight having sent a byte.
  std::vector<std::shared_ptr<FakeTransport>> strangers;
  // Strangers are stored in order of arrival, so an index in `strangers` also tells age. closed()
  // reports those indexes, which lets the checks below name exactly who was displaced.
  auto stranger = [&](const std::string& from) {
    strangers.push_back(std::make_shared<FakeTransport>());
    strangers.back()->from = from;
    server.accept(strangers.back());
    return strangers.back();
  };
  const auto closed = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < strangers.size(); ++i)
      if (strangers[i]->closes) out.push_back(i);
    return out;
  };
  for (size_t i = 1; i < link_limits::kAwaitingAuth; ++i) {
    auto t = stranger("198.51.100." + std::to_string(i));
    // Addresses 1 to 8 are indexes 0 to 7. Having sent a byte, they rank behind silent connections
    // for displacement, which makes index 8 the first to go although eight strangers are older.
    if (i <= 8) t->deliver("{");
  }
  ASSERT_EQ(server.awaitingAuthentication(), link_limits::kAwaitingAuth);
  main.advance(link_limits::kHandshakeGrace);
  // The phone's address sorts before every stranger's.
  auto phone = std::make_shared<FakeTransport>();
  phone->from = "10.0.0.2";
  server.accept(phone);
  EXPECT_EQ(closed(), std::vector<size_t>{8}) << "the oldest that said nothing went";

  // One address, or one IPv6 /64, displaces one connection a second; its next newcomer goes.
  stranger("203.0.113.1");
  stranger("203.0.113.1");
  stranger("2001:db8:0:7::1");
  stranger("2001:db8:0:7::2");
  // Besides the phone there were 31 strangers, 0 to 30. The phone displaced 8. Stranger 31
  // displaced 9, and 32, from the same address, was closed itself. Stranger 33 displaced 10, and
  // 34, from the same /64, was closed itself. No time passes between these calls, so each source
  // has used up its one displacement.
  EXPECT_EQ(closed(), (std::vector<size_t>{8, 9, 10, 32, 34}));
  // Strangers from ever new addresses take the places of all that had their chance (the
  // phone's, in its handshake, is not one of them), then wait beside the new ones up to the
  // ceiling, and past it are closed at once.
  for (int i = 0; i < 28; ++i) stranger("192.0.2." + std::to_string(100 + i));
  // Of the 31 early strangers, 8, 9 and 10 are gone, which leaves 28, and the 28 new addresses
  // take exactly their places. Those now waiting are all within their grace except the punched
  // stream, so further newcomers can only be added beside them, up to the ceiling.
  EXPECT_EQ(closed().size(), 5u + 28u);
  for (size_t i = server.awaitingAuthentication(); i < link_limits::kAwaitingCeiling; ++i)
    EXPECT_EQ(stranger("192.0.3." + std::to_string(i))->closes, 0);
  EXPECT_EQ(server.awaitingAuthentication(), link_limits::kAwaitingCeiling);
  EXPECT_EQ(stranger("192.0.2.200")->closes, 1);
  EXPECT_EQ(phone->closes, 0);
  EXPECT_EQ(punched->closes, 0) << "a stream opened under the key is never displaced";

  auto codec = authenticate(*phone, key);
  EXPECT_EQ(codec.open(phone->sent.substr(0, phone->sent.size() - 1))->kind, "ready");
  EXPECT_EQ(phone->closes, 0);
}

TEST_F(AgentServerTest, FailedAuthenticationsAreLoggedEscapedAndFew) {
  pairPhone();
  for (int i = 0; i < 50; ++i) {
    auto transport = std::make_shared<FakeTransport>();
    server.accept(transport);
    testing_phone::PhoneCodec stranger;
    // The name holds a line break followed by text shaped like a log entry, then 60000 more
    // characters. The whole line still fits the 64 KiB allowed before authentication, so it
    // reaches the authentication step and isn't cut off by the length limit.
    stranger.name = "x\nINFO halyard.server: authenticated 'Test iPhone'" + std::string(60000, 'y');
    const std::string challenge = transport->sent.substr(0, transport->sent.find('\n'));
    transport->deliver(stranger.authFor(challenge));
  }
  const auto lines = logs.lines(LogCategory::server);
  size_t failures = 0;
  for (const auto& line : lines) {
    // These checks cover every captured server line. A line break in the name must appear as a
    // backslash and an n, and a name of over 60000 characters must still give an entry shorter
    // than 200.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_LT(line.size(), 200u);
    if (line.starts_with("auth failed for 'x\\nINFO")) ++failures;
  }
  // All 50 failures happen without the clock being advanced, so at least one must be logged but no
  // more than five.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 5u);
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("authenticated")) << line;
}

TEST_F(AgentServerTest, RequestsOutOfOrderEndTheConnection) {
  const crypto::Key32 key = pairPhone();
  auto transport = std::make_shared<FakeTransport>();
  server.accept(transport);
  auto codec = authenticate(*transport, key);
  const std::string first = codec.seal({.kind = "status"});
  const std::string second = codec.seal({.kind = "status"});
  // The second line is genuine and has not been seen before; it merely arrives ahead of the first.
  // Zero index fetches show that the connection ends without the request being run.
  transport->deliver(second);
  EXPECT_EQ(transport->closes, 1);
  EXPECT_EQ(index.fetches, 0);
}

// Authenticates a phone over a fake stream; the codec then seals and opens for it.
testing_phone::PhoneCodec authenticate(FakeTransport& transport, const crypto::Key32& key) {
  // The transport must already have been accepted, because the challenge is read from what the
  // server has sent. Callers have to go on with the returned codec: sealed lines are accepted only
  // in sequence, so a fresh codec could not continue the channel.
  testing_phone::PhoneCodec codec;
  codec.channelKey = key;
  const std::string challenge = transport.sent.substr(0, transport.sent.find('\n'));
  // The challenge is copied out first, and `sent` is emptied before the delivery, so that the
  // reply ends up there alone.
  transport.sent.clear();
  transport.deliver(codec.authFor(challenge));
  return codec;
}

TEST_F(AgentServerTest, AfterAuthenticationALineMayCarryPictures) {
  const crypto::Key32 key = pairPhone();
  auto transport = std::make_shared<FakeTransport>();
  server.accept(transport);
  auto codec = authenticate(*transport, key);
  ASSERT_EQ(codec.open(transport->sent.substr(0, transport->sent.size() - 1))->kind, "ready");
  transport->sent.clear();
  // 200 KiB is far over the limit that holds before authentication. Sent in pieces of 65536 bytes
  // it takes at least four deliveries, so the line must be put together across reads. "unknown"
  // then proves that all of it arrived, opened and was parsed.
  wire::Request request{.kind = "resume", .turn = std::string(200 * 1024, 'x')};
  const std::string line = codec.seal(request);
  for (size_t at = 0; at < line.size(); at += 65536) transport->deliver(std::string_view(line).substr(at, 65536));
  main.runPending();
  EXPECT_EQ(transport->closes, 0);
  EXPECT_EQ(codec.open(transport->sent.substr(0, transport->sent.size() - 1))->kind, "unknown");
}

TEST_F(AgentServerTest, ClosingAStreamThatNeverReportsItsEndStillRunsTheClosingStep) {
  const crypto::Key32 key = pairPhone();
  auto transport = std::make_shared<FakeTransport>();
  server.accept(transport);
  ASSERT_TRUE(transport->started);
  auto codec = authenticate(*transport, key);
  main.runPending();
  EXPECT_EQ(monitor.openConnections(), 1);
  EXPECT_EQ(codec.open(transport->sent.substr(0, transport->sent.size() - 1))->kind, "ready");

  // An unsealed line after authentication makes the server close the stream. This transport
  // doesn't report its end, so the monitor can return to 0 only if the server runs its closing
  // step itself.
  transport->deliver("not sealed\n");
  EXPECT_EQ(transport->closes, 1);
  main.runPending();
  EXPECT_EQ(monitor.openConnections(), 0);
  // The test holds the one remaining reference, so neither the server nor a callback keeps the
  // stream alive.
  EXPECT_EQ(transport.use_count(), 1) << "the connection is released";
}

TEST_F(AgentServerTest, AServerThatGoesAwayEndsItsConnectionsFirst) {
  const crypto::Key32 key = pairPhone();
  auto transport = std::make_shared<FakeTransport>();
  {
    // This server lives only to the end of the block but shares the fixture's main thread and
    // monitor, which outlive it. Work it posted may still run in the runPending() after the block
    // and must not depend on the server.
    AgentServer second{{store, index, turns, monitor, main, workers, advertiser, &clock}, backends.factory(), 0};
    second.accept(transport);
    authenticate(*transport, key);
    main.runPending();
    EXPECT_EQ(monitor.openConnections(), 1);
  }
  main.runPending();
  EXPECT_EQ(monitor.openConnections(), 0);
  EXPECT_FALSE(transport->onBytes) << "a stream event after the server is gone reaches nothing";
  EXPECT_FALSE(transport->onClosed);
  EXPECT_EQ(transport.use_count(), 1) << "the connection is released";
}

TEST_F(AgentServerTest, AChatTurnSurvivesADroppedStreamAndResumesWithNothingLostOrRepeated) {
  const crypto::Key32 key = pairPhone();
  auto backend = backends.add();
  auto p = phone();
  ASSERT_TRUE(p->handshake(key));
  // The kind is left at its default, which starts a chat. The turn is named so that it can be
  // found again from another connection.
  p->request({.history = std::vector<wire::RequestTurn>{{"user", "What's due?", std::nullopt}}, .turn = "T1"});
  backend->events.yield(events::Thinking{"Looking"});
  backend->events.yield(events::Token{"Your "});
  EXPECT_EQ(p->nextEvent()->text, "Looking");
  EXPECT_EQ(p->nextEvent()->text, "Your ");
  p->drop();
  // The server has to notice the drop before more is yielded, so that the remaining events are
  // recorded while no stream is attached.
  ASSERT_TRUE(monitorSees(0));

  backend->events.yield(events::Token{"taxes"});
  backend->events.yield(events::Token{" are due."});
  backend->events.yield(events::Done{});
  backend->events.finish();

  auto again = phone();
  ASSERT_TRUE(again->handshake(key));
  // Events are numbered from 0: "Looking" is 0 and "Your " is 1, both already read. Resuming from
  // 2 therefore gives "taxes", " are due." and "done".
  again->request({.kind = "resume", .turn = "T1", .from = 2});
  std::vector<std::string> rest;
  for (auto event = again->nextEvent(); event; event = again->nextEvent()) {
    rest.push_back(event->kind == "done" ? "done" : *event->text);
    if (event->kind == "done") break;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"taxes", " are due.", "done"}));
  // One factory call and one conversation show that the resume read the record and did not ask the
  // backend again.
  EXPECT_EQ(*backends.calls, 1);
  ASSERT_EQ(backend->conversations().size(), 1u);
  EXPECT_EQ(backend->conversations()[0][0].text, "What's due?");
  EXPECT_TRUE(logs.contains(LogCategory::server, "resumed turn from event 2"));
}

TEST_F(AgentServerTest, TwoChatsOnOneConnectionInterleave) {
  auto first = backends.add();
  auto second = backends.add();
  auto p = phone();
  ASSERT_TRUE(p->handshake(pairPhone()));
  p->request({.turn = "A"});
  p->request({.turn = "B"});
  // Backends are handed out in the order the turns ask for them. Waiting until the second one has
  // been given its conversation ensures that B is running before any event is yielded.
  ASSERT_TRUE(testkit::pumpUntil([&] {
    main.runPending();
    return !second->conversations().empty();
  }));
  first->events.yield(events::Token{"a1"});
  EXPECT_EQ(p->nextEvent()->text, "a1");
  second->events.yield(events::Token{"b1"});
  EXPECT_EQ(p->nextEvent()->text, "b1");
  // The "done" of A ends that turn only; B still has to deliver "b2" and its own "done" over the
  // same connection.
  first->script({events::Done{}});
  EXPECT_EQ(p->nextEvent()->kind, "done");
  second->script({events::Token{"b2"}, events::Done{}});
  EXPECT_EQ(p->nextEvent()->text, "b2");
  EXPECT_EQ(p->nextEvent()->kind, "done");
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

TEST(ServiceAdvertiserTest, AdvertisingNeverFailsAndSaysAtMostOnceWhyNot) {
  testkit::HalyardLogCapture logs;
  {
    auto advertiser = makeServiceAdvertiser();
    // Whether advertising works depends on the machine, so zero or one refusal is accepted. The
    // call is made twice to show that the reason isn't repeated, and the advertiser is destroyed
    // before the log is read, so that lines from its shutdown count too.
    advertiser->advertise(wire::kServiceType, 50123);
    advertiser->advertise(wire::kServiceType, 50123);
  }
  size_t refusals = 0;
  for (const auto& line : logs.lines(LogCategory::server)) refusals += line.starts_with("not advertising _homestead._tcp");
  EXPECT_LE(refusals, 1u);
}

}  // namespace
}  // namespace halyard
