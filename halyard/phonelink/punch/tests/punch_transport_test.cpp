/*
 * Drives one transport through a fixture with a controlled clock and reads back what it sent,
 * delivered, logged and reported. Together the tests fix the rules for chunking and the send
 * window, loss recovery, reordering, idle closing, peer movement and the end of number space. Most
 * of them first bring the transport into a known state, discard the packets sent so far with
 * takeSent(), and then check only what the next step causes. Expected times allow for resends and
 * keep-alives happening on ticks, not at the exact moment they fall due.
 */
#include "halyard/phonelink/punch/punch_transport.h"

#include <gtest/gtest.h>

#include <limits>

#include "transport_fixture.h"

namespace halyard {
namespace {

using punch_test::SentPacket;
using punch_test::TransportFixture;
using Kind = PunchPacket::Kind;
using namespace std::chrono_literals;

std::string pattern(size_t length, char seed = 'a') {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(seed + (i * 13) % 26);
  return out;
}

std::vector<uint32_t> seqsOf(const std::vector<SentPacket>& sent, Kind kind = Kind::data) {
  std::vector<uint32_t> seqs;
  for (const auto& s : sent)
    if (s.packet.kind == kind) seqs.push_back(s.packet.seq);
  return seqs;
}

// Takes the ack of every packet whatever its kind, in sending order.
std::vector<uint32_t> acksOf(const std::vector<SentPacket>& sent) {
  std::vector<uint32_t> acks;
  for (const auto& s : sent) acks.push_back(s.packet.ack);
  return acks;
}

TEST(PunchTransport, CutsBytesIntoNumberedChunksCarryingTheCumulativeAck) {
  TransportFixture f;
  // Two packets in order move expected_ to 3, so each chunk below must carry ack 2.
  f.data(1, "x");
  f.data(2, "y");
  f.takeSent();
  const std::string bytes = pattern(5000);
  f.send(bytes);
  const auto sent = f.takeSent();
  ASSERT_EQ(sent.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].packet.kind, Kind::data);
    EXPECT_EQ(sent[i].packet.session, TransportFixture::kSession);
    EXPECT_EQ(sent[i].packet.seq, i + 1);
    EXPECT_EQ(sent[i].packet.ack, 2u);  // expected - 1
    // 5000 bytes are four full chunks of 1100 and a last one of 600.
    EXPECT_EQ(sent[i].packet.payload.size(), i < 4 ? 1100u : 600u);
    EXPECT_EQ(sent[i].to, f.phone);
    joined += sent[i].packet.payload;
  }
  EXPECT_EQ(joined, bytes);
}

TEST(PunchTransport, KeepsAtMost32InFlightAndAnAckReleasesAsManyMore) {
  TransportFixture f;
  f.send(pattern(42 * 1100));
  EXPECT_EQ(seqsOf(f.takeSent()).size(), 32u);
  // The window holds 32 of the 42 chunks, and this send makes the backlog eleven chunks long. Ack
  // 10 frees ten places, so 33 to 42 leave and 43 still waits.
  f.send(pattern(1100));
  EXPECT_TRUE(f.takeSent().empty()) << "a full window only grows the backlog";
  f.ack(10);
  std::vector<uint32_t> expected;
  for (uint32_t seq = 33; seq <= 42; ++seq) expected.push_back(seq);
  EXPECT_EQ(seqsOf(f.takeSent()), expected);
}

TEST(PunchTransport, AcksThatCoverNothingRemoveNothing) {
  struct Case {
    std::string_view what;
    uint32_t firstAck;  // 0: none
    uint32_t ack;
    std::vector<uint32_t> resent;
  };
  const Case cases[] = {
      {"ack 0", 0, 0, {1, 2, 3, 4, 5, 6}},
      {"ack below every unacknowledged seq", 3, 2, {4, 5, 6}},
      {"ack covering some", 0, 4, {5, 6}},
  };
  for (const auto& c : cases) {
    TransportFixture f;
    f.send(pattern(6 * 1100));
    f.advance(240ms);  // a slow round trip: the first resend waits its longest, 0.25 s
    if (c.firstAck) f.ack(c.firstAck);
    // A ping's ack removes chunks like any other but never counts as a duplicate, so the resends
    // seen below come from the clock alone.
    f.fromPhone({Kind::ping, 0, 0, c.ack, ""});
    f.takeSent();
    // Reaches 540 ms after the first send. Each remaining chunk has passed its 0.25 s wait once,
    // and its second wait of 0.5 s is not over, so every number appears exactly once.
    f.advance(300ms);
    EXPECT_EQ(seqsOf(f.takeSent()), c.resent) << c.what;
  }
}

TEST(PunchTransport, ALostChunkIsResentOnThreeDuplicateAcksAndItsWindowOnPartialAcks) {
  TransportFixture f;
  f.send(pattern(8 * 1100));
  // Leaves 3 to 8 in flight. This ack makes progress, so it is not the first duplicate.
  f.ack(2);
  f.takeSent();
  f.fromPhone({Kind::ping, 0, 0, 2, ""});
  f.fromPhone({Kind::ping, 0, 0, 2, ""});
  f.ack(2);
  f.ack(2);
  EXPECT_TRUE(f.takeSent().empty()) << "pings carry no news of arrivals: two duplicate acks so far";
  f.ack(2);
  EXPECT_EQ(seqsOf(f.takeSent()), (std::vector<uint32_t>{3})) << "at once, without the clock";
  f.ack(2);
  EXPECT_TRUE(f.takeSent().empty()) << "one resend per loss";
  // A partial ack: 5 is now the oldest chunk and lies within the window up to 8 that recovery
  // covers, so it goes out without three more duplicates.
  f.ack(4);  // 5 was lost from the same window
  EXPECT_EQ(seqsOf(f.takeSent()), (std::vector<uint32_t>{5}));
  f.ack(8);
  f.send(pattern(4 * 1100));
  EXPECT_EQ(seqsOf(f.takeSent()), (std::vector<uint32_t>{9, 10, 11, 12}));
  // Leaves 11 and 12 in flight. They lie past the window that was being recovered, so this ack is
  // ordinary progress and resends nothing.
  f.ack(10);
  EXPECT_TRUE(f.takeSent().empty()) << "recovery ended with the window it began in";
}

TEST(PunchTransport, TheFirstResendWaitFollowsTheMeasuredRoundTrip) {
  for (const bool measured : {false, true}) {
    TransportFixture f;
    f.send(pattern(3 * 1100));
    // A sample of zero makes both average and variation zero, and the clamp lifts the wait to its
    // lower limit. Chunks 2 and 3 are then overdue at the first tick.
    if (measured) f.ack(1);  // answered at once: the wait drops to its shortest, 20 ms
    f.takeSent();
    f.advance(100ms);
    EXPECT_EQ(f.takeSent().empty(), !measured) << measured;
    f.advance(100ms);
    if (!measured) {
      EXPECT_TRUE(f.takeSent().empty()) << "0.25 s before any round trip is known";
    }
    f.advance(100ms);
    EXPECT_FALSE(f.takeSent().empty()) << measured;
  }
}

TEST(PunchTransport, PutsDataBackInOrderAndAcknowledgesEveryPacket) {
  TransportFixture f;
  f.data(2, "BB");
  f.data(3, "CCC");
  EXPECT_EQ(f.bytesCalls, 0);
  f.data(1, "A");
  EXPECT_EQ(f.bytesCalls, 1);
  EXPECT_EQ(f.received, "ABBCCC");
  const auto sent = f.takeSent();
  EXPECT_EQ(seqsOf(sent, Kind::ack).size(), 3u);
  // The ack names the last number received in order, so it stays 0 while 2 and 3 are held and
  // jumps to 3 once 1 fills the gap.
  EXPECT_EQ(acksOf(sent), (std::vector<uint32_t>{0, 0, 3}));
}

TEST(PunchTransport, HoldsUpTo127AheadAndDropsFurtherButStillAcknowledges) {
  TransportFixture f;
  f.data(128, "s");  // 127 ahead of 1: held
  f.data(129, "d");  // 128 ahead: dropped
  EXPECT_EQ(acksOf(f.takeSent()), (std::vector<uint32_t>{0, 0}));
  // Empty payloads close the gap without adding text, so the only thing delivered is the held
  // packet 128, released by 127.
  for (uint32_t seq = 1; seq <= 127; ++seq) f.data(seq, "");
  EXPECT_EQ(f.received, "s");
  EXPECT_EQ(f.takeSent().back().packet.ack, 128u) << "129 was not kept";
  f.data(129, "d");
  EXPECT_EQ(f.received, "sd");
}

TEST(PunchTransport, DuplicatesAreAcknowledgedAgainButDeliveredOnce) {
  TransportFixture f;
  f.data(1, "one");
  f.data(2, "");  // empty: advances without a delivery
  f.data(1, "one");
  f.data(2, "");
  EXPECT_EQ(f.received, "one");
  EXPECT_EQ(f.bytesCalls, 1);
  // The empty packet raises the ack from 1 to 2 like any other; the two repeats get the same ack
  // again and change nothing.
  EXPECT_EQ(acksOf(f.takeSent()), (std::vector<uint32_t>{1, 2, 2, 2}));
}

TEST(PunchTransport, DeliversOnTheMainThreadOnly) {
  TransportFixture f;
  // Calls receive() directly, so the delivery stays in the main queue until runPending() is
  // called.
  f.transport->receive({Kind::data, TransportFixture::kSession, 1, 0, "late"}, f.phone);
  EXPECT_EQ(f.received, "");
  f.main.runPending();
  EXPECT_EQ(f.received, "late");
}

TEST(PunchTransport, ResendsWithBackOffAndGivesUpAfterTwelveSends) {
  TransportFixture f;
  f.send("never acknowledged");
  // Long enough for all twelve sends and the last wait. No gap is longer than about 2 s, so no
  // keep-alive falls due and every packet is data.
  f.advance(25s);
  const auto sent = f.takeSent();
  std::vector<double> times;
  for (const auto& s : sent) {
    EXPECT_EQ(s.packet.kind, Kind::data);
    times.push_back(f.secondsAt(s.at));
  }
  ASSERT_EQ(times.size(), 12u);
  // Each resend goes on the first tick at or after its wait of 0.25, 0.5, 1, then 2 s.
  const double waits[] = {0.25, 0.5, 1, 2, 2, 2, 2, 2, 2, 2, 2};
  EXPECT_DOUBLE_EQ(times[0], 0);
  for (size_t i = 1; i < times.size(); ++i) {
    // The small tolerance absorbs floating-point error, and the upper bound of 0.1 s allows for
    // waiting until the next tick.
    EXPECT_GE(times[i] - times[i - 1], waits[i - 1] - 1e-9) << i;
    EXPECT_LT(times[i] - times[i - 1], waits[i - 1] + 0.1) << i;
  }
  // The sixth send: 0.25 + 0.5 + 1 + 2 + 2 = 5.75 s.
  EXPECT_NEAR(times[5], 5.75, 0.1);
  ASSERT_EQ(f.closes.size(), 1u);
  EXPECT_EQ(f.closes[0], std::string(punch_texts::kLost));
  EXPECT_EQ(f.teardowns, 1);
  EXPECT_EQ(f.log.lines(LogCategory::punch),
            std::vector<std::string>{"punched stream closed: Lost the connection to your Mac."});
}

// The eleven waits between sends add up to 17.75 s, and the twelfth send gets its own 2 s before
// the stream gives up.
TEST(PunchTransport, GivesUpAbout19_75SecondsAfterTheFirstSend) {
  TransportFixture f;
  f.send("x");
  f.advance(19700ms);
  EXPECT_TRUE(f.closes.empty());
  f.advance(200ms);
  EXPECT_EQ(f.closes.size(), 1u);
}

TEST(PunchTransport, SendsKeepAlivesEvery8SecondsAndClosesAfter30SecondsOfSilence) {
  TransportFixture f;
  f.data(1, "hi");
  f.takeSent();
  const auto heard = f.clock.continuousNow();
  // Stops just short of the idle limit. Pings fall near 8, 16 and 24 s, and the next would be due
  // at 32 s.
  f.advance(29900ms);
  const auto sent = f.takeSent();
  std::vector<double> pings;
  for (const auto& s : sent) {
    EXPECT_EQ(s.packet.kind, Kind::ping);
    EXPECT_EQ(s.packet.ack, 1u);
    EXPECT_EQ(s.packet.seq, pings.size() + 1) << "keep-alives are numbered";
    pings.push_back(std::chrono::duration<double>(s.at - heard).count());
  }
  ASSERT_EQ(pings.size(), 3u);
  for (size_t i = 0; i < pings.size(); ++i) EXPECT_NEAR(pings[i], 8.0 * (i + 1), 0.1 + 1e-9);
  EXPECT_TRUE(f.closes.empty());
  // The limit must be exceeded, not just reached, so closing comes on the first tick after 30 s.
  f.advance(300ms);
  ASSERT_EQ(f.closes.size(), 1u);
  EXPECT_EQ(f.closes[0], std::string(punch_texts::kTimedOut));
  EXPECT_TRUE(f.log.contains(LogCategory::punch, "punched stream closed: The connection to your Mac timed out."));
}

TEST(PunchTransport, OnlyFreshWordFromThePhoneKeepsTheStreamOpen) {
  const struct {
    const char* what;
    PunchPacket late;  // arrives 20 s after the phone's last fresh packet
    bool keepsOpen;
  } cases[] = {
      {"the next keep-alive", {Kind::ping, 0, 3, 1, ""}, true},
      {"new data", {Kind::data, 0, 2, 0, "b"}, true},
      {"a recorded keep-alive", {Kind::ping, 0, 2, 1, ""}, false},
      {"an unnumbered keep-alive", {Kind::ping, 0, 0, 1, ""}, false},
      {"recorded data", {Kind::data, 0, 1, 0, "a"}, false},
      {"a recorded ack", {Kind::ack, 0, 0, 0, ""}, false},
  };
  for (const auto& c : cases) {
    TransportFixture f;
    f.data(1, "a");
    // Makes 2 the highest keep-alive number heard, which is what the late pings are measured
    // against.
    f.fromPhone({Kind::ping, 0, 2, 1, ""});
    f.advance(20s);
    f.fromPhone(c.late);
    // 31 s after the first packets but only 11 s after the late one, so the stream survives only
    // if that packet renewed lastHeardAt_.
    f.advance(11s);
    EXPECT_EQ(f.closes.empty(), c.keepsOpen) << c.what;
  }
}

TEST(PunchTransport, AnswersARepeatedOpenWithTheCurrentAckAndTheStreamNonce) {
  TransportFixture f;
  f.fromPhone({Kind::open, 0, 0, 0, ""});
  f.data(1, "a");
  f.data(2, "b");
  f.takeSent();
  // A repeated open must not restart the stream: the ack stays at 2 and the nonce is the one given
  // at creation, so both ends keep the same key.
  f.fromPhone({Kind::open, 0, 0, 0, ""});
  const auto sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.kind, Kind::ack);
  EXPECT_EQ(sent[0].packet.ack, 2u);
  EXPECT_EQ(sent[0].packet.payload, TransportFixture::kStreamNonce);
  EXPECT_EQ(f.received, "ab");
}

TEST(PunchTransport, CloseSendsFinAndReportsNothing) {
  TransportFixture f;
  f.data(1, "a");
  f.takeSent();
  f.transport->close();
  f.pump();
  auto sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.kind, Kind::fin);
  // The fin carries no acknowledgement, although data 1 has arrived.
  EXPECT_EQ(sent[0].packet.ack, 0u);
  EXPECT_EQ(f.teardowns, 1);
  EXPECT_TRUE(f.transport->closed());
  // After closing, sends, arrivals, a second close and 40 s of silence must all have no effect,
  // not even a timeout report.
  f.send("after");
  f.data(2, "b");
  f.transport->close();
  f.advance(40s);
  EXPECT_TRUE(f.takeSent().empty());
  EXPECT_TRUE(f.closes.empty());
  EXPECT_EQ(f.received, "a");
  EXPECT_FALSE(f.transport->onBytes);
  EXPECT_FALSE(f.transport->onClosed);
  EXPECT_EQ(f.teardowns, 1);
}

TEST(PunchTransport, AFinFromThePhoneEndsTheStreamOnce) {
  TransportFixture f;
  f.data(1, "a");
  f.fromPhone({Kind::fin, 0, 0, 0, ""});
  f.fromPhone({Kind::fin, 0, 0, 0, ""});
  f.advance(40s);
  // One report without a reason: the second fin meets closed_, and a close without a reason is not
  // logged either.
  EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(f.received, "a");
  EXPECT_EQ(f.teardowns, 1);
  EXPECT_TRUE(f.log.lines(LogCategory::punch).empty());
}

TEST(PunchTransport, FollowsAMovingPhoneOnlyOnFreshEvidence) {
  const PeerEndpoint elsewhere{"192.0.2.9", 40000};
  struct Case {
    std::string_view what;
    PunchPacket packet;  // arrives from `elsewhere` after data 1 and 2 from the phone and 3 chunks sent
    bool moves;
  };
  const Case cases[] = {
      {"replayed data", {Kind::data, 0, 1, 0, "one"}, false},
      {"replayed data held for reordering", {Kind::data, 0, 5, 0, "five"}, false},
      {"replayed open", {Kind::open, 0, 0, 0, ""}, false},
      {"replayed keep-alive", {Kind::ping, 0, 0, 1, ""}, false},
      {"ack of what is acknowledged already", {Kind::ack, 0, 0, 1, ""}, false},
      {"new data", {Kind::data, 0, 3, 0, "three"}, true},
      {"new data ahead", {Kind::data, 0, 4, 0, "four"}, true},
      {"ack of data in flight", {Kind::ack, 0, 0, 2, ""}, true},
  };
  // Each case starts with 3 as the next number expected, 5 held for reordering, and chunks 2 and 3
  // in flight.
  for (const auto& c : cases) {
    TransportFixture f;
    f.data(1, "one");
    f.data(2, "two");
    f.data(5, "five");
    f.send(pattern(3 * 1100));
    f.ack(1);
    f.takeSent();
    f.fromPhone(c.packet, elsewhere);
    const auto sent = f.takeSent();
    EXPECT_EQ(f.transport->peer(), c.moves ? elsewhere : f.phone) << c.what;
    for (const auto& s : sent) EXPECT_EQ(s.to, f.transport->peer()) << c.what;
    EXPECT_EQ(f.log.lines(LogCategory::punch).size(), c.moves ? 1u : 0u) << c.what;
    // Data 3 is delivered at once, but 5 still waits for 4. Data 4 is fresh enough to move the
    // peer, yet it is only held.
    EXPECT_EQ(f.received, c.packet.payload == "three" ? "onetwothree" : "onetwo") << c.what;
  }
}

TEST(PunchTransport, LogsAMoveOnceAndSendsToTheNewEndpoint) {
  TransportFixture f;
  const PeerEndpoint moved{"10.0.0.2", 53012};
  f.data(1, "a", moved);
  f.data(2, "b", moved);
  // This ping is not fresh, but it comes from the endpoint already adopted, so there is nothing to
  // move or log.
  f.fromPhone({Kind::ping, 0, 0, 0, ""}, moved);
  f.send("reply");
  for (const auto& s : f.takeSent()) EXPECT_EQ(s.to, moved);
  EXPECT_EQ(f.log.lines(LogCategory::punch),
            std::vector<std::string>{"peer moved from 10.0.0.2:53011 to 10.0.0.2:53012"});
}

TEST(PunchTransport, ClosesRatherThanWrapItsSequenceNumbers) {
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  {
    TransportFixture f(PunchNumbering{.nextSeq = kTop - 1, .expected = 1});
    // Two chunks, but only one number is left below the top. The second pass of flush() closes the
    // stream instead of sending.
    f.send(pattern(2 * 1100));
    EXPECT_EQ(seqsOf(f.takeSent()), (std::vector<uint32_t>{kTop - 1}));
    EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{std::string(punch_texts::kLost)}));
  }
  {
    TransportFixture f(PunchNumbering{.nextSeq = 1, .expected = kTop - 1});
    // Within the window, so it is held. When kTop - 1 arrives it is delivered and expected_
    // reaches kTop, which cannot be passed, so the held packet is dropped and the stream closes.
    f.data(kTop, "held");
    f.data(kTop - 1, "a");
    EXPECT_EQ(f.received, "a");
    EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{std::string(punch_texts::kLost)}));
    EXPECT_EQ(f.teardowns, 1);
  }
}

}  // namespace
}  // namespace halyard
