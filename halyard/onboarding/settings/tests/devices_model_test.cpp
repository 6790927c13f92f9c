/*
 * Drives the devices tab's model through the fixture's link monitor, pairing store and in-process
 * rendezvous. Work is queued on fake workers and a manual main executor, so a test makes a change,
 * calls pump() to let it run through, and then reads the model. Time moves only when a test
 * advances it, which makes the poll steps and the "minutes ago" texts exact.
 */
#include "halyard/onboarding/settings/devices_model.h"

#include <gtest/gtest.h>

#include "devices_fixture.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using State = PhoneLinkMonitor::State;
using Kind = LinkStatus::Kind;

class DevicesModelTest : public ::testing::Test, protected DevicesFixture {};

// A live link outranks a rendezvous problem: the same refusal replaces the last-contact text when
// idle but is ignored when connected. Thinking and writing share one text here, and the last
// contact time counts only when the link is neither connected nor working.
TEST_F(DevicesModelTest, StatusTextPerState) {
  const auto now = clock_.wallNow();
  struct Case {
    const char* name;
    State state;
    std::optional<Clock::WallTime> lastSeen;
    LinkStatus expected;
    std::optional<std::string> rendezvousProblem = std::nullopt;
  };
  const Case cases[] = {
      {"connected", State::connected(), now, {Kind::connected, "Connected"}},
      {"thinking", State::working(false), now, {Kind::working, "Answering a question now"}},
      {"writing", State::working(true), std::nullopt, {Kind::working, "Answering a question now"}},
      {"idle, never", State::idle(), std::nullopt, {Kind::lastContact, "Hasn't connected yet"}},
      {"idle, five minutes", State::idle(), now - 5min, {Kind::lastContact, "Last connected 5 minutes ago"}},
      {"unpaired, never", State::unpaired(), std::nullopt, {Kind::lastContact, "Hasn't connected yet"}},
      {"unpaired, an hour", State::unpaired(), now - 1h, {Kind::lastContact, "Last connected 1 hour ago"}},
      {"idle, the rendezvous refusing", State::idle(), now - 5min,
       {Kind::rendezvousFailing, "Can't reach the rendezvous server: The rendezvous server refused the password."},
       "The rendezvous server refused the password."},
      {"connected, the rendezvous refusing", State::connected(), now, {Kind::connected, "Connected"},
       "The rendezvous server refused the password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkStatus(c.state, c.lastSeen, now, c.rendezvousProblem), c.expected);
  }
}

// The failure has to give way to the ordinary last-contact text once the rendezvous answers. The
// signal is checked with a lower bound, so extra change notices do not fail the test.
TEST_F(DevicesModelTest, AFailingRendezvousShowsUntilItAnswersAgain) {
  pairStored();
  DevicesModel model(services());
  int changes = 0;
  QObject::connect(&model, &DevicesModel::changed, [&] { ++changes; });
  monitor_.rendezvousFailed("The rendezvous server refused the password.");
  EXPECT_EQ(model.status().kind, Kind::rendezvousFailing);
  EXPECT_EQ(model.status().text, "Can't reach the rendezvous server: The rendezvous server refused the password.");
  EXPECT_GE(changes, 1);
  monitor_.rendezvousReached();
  EXPECT_EQ(model.status().text, "Hasn't connected yet");
}

TEST_F(DevicesModelTest, StatusFollowsTheMonitorOnTheClock) {
  pairStored();
  DevicesModel model(services());
  int changes = 0;
  QObject::connect(&model, &DevicesModel::changed, [&] { ++changes; });
  EXPECT_EQ(model.status().text, "Hasn't connected yet");
  monitor_.connectionOpened("Ann's phone");
  EXPECT_EQ(model.status().kind, Kind::connected);
  monitor_.requestBegan();
  EXPECT_EQ(model.status().kind, Kind::working);
  monitor_.endRequest();
  monitor_.connectionClosed();
  // Going just past the contact window lets the link fall back from connected to a last-contact
  // text.
  main_.advance(PhoneLinkMonitor::kContactWindow + 1s);
  pump();
  // The expected 6 minutes exceed the 4 added here, because the contact window passed above counts
  // too. No pump follows, so the age has to come from the clock at the moment status() is called.
  clock_.advance(4min);
  EXPECT_EQ(model.status().text, "Last connected 6 minutes ago");
  EXPECT_GE(changes, 4);
}

// The expected counts add up across the steps: 0 after showing with nothing to wait for, 1 once
// the attempt waits for a phone, then one more for each of the two shows with a pairing stored,
// giving 3. Storing the pairing itself must add none.
TEST_F(DevicesModelTest, EveryShowAsksForTheServerOnceAPhoneCanComeLooking) {
  DevicesModel model(services());
  model.shown();  // no phone paired and no attempt waiting for one: no server yet
  EXPECT_EQ(startRequests_, 0);
  model.session().start();
  pump();
  ASSERT_EQ(model.session().phase().kind, PairingPhase::Kind::waitingForPeer);
  EXPECT_EQ(startRequests_, 1);
  model.session().cancel();
  pairStored();
  model.shown();
  model.shown();
  EXPECT_EQ(startRequests_, 3);
}

// An attempt that cannot reach its account ends in the same phase as having no account, and must
// not ask for the server on the way.
TEST_F(DevicesModelTest, ARendezvousThatCannotBeUsedOpensNoServer) {
  records_.setAccountStatus(CloudAccountStatus::temporarilyUnavailable);
  DevicesModel model(services());
  model.shown();
  model.session().start();
  pump();
  EXPECT_EQ(model.session().phase().kind, PairingPhase::Kind::noICloud);
  EXPECT_EQ(startRequests_, 0);
}

// The model is built before the pairing store is touched, and the changes go straight to the
// store. The checks pass only if the model notices both the save and the clear without being told
// directly.
TEST_F(DevicesModelTest, PairingSavedOrClearedElsewhereIsReadAgain) {
  DevicesModel model(services());
  EXPECT_FALSE(model.paired());
  pairStored("Ann's phone");
  pump();
  ASSERT_TRUE(model.paired());
  EXPECT_EQ(model.paired()->name, "Ann's phone");
  EXPECT_EQ(model.unpairTitle(), "Unpair Ann's phone?");
  pairing_.clear();
  pump();
  EXPECT_FALSE(model.paired());
}

TEST_F(DevicesModelTest, CancellingTheConfirmationKeepsThePairing) {
  pairStored();
  // Stands for the record this computer has published, so the end of the test can check that
  // unpairing deletes it as well as the local pairing.
  records_.put({kDevicePeerType, "peer-mac", {}, {}});
  DevicesModel model(services());
  model.askToUnpair();
  EXPECT_TRUE(model.confirmingUnpair());
  model.cancelUnpair();
  EXPECT_FALSE(model.confirmingUnpair());
  EXPECT_TRUE(model.paired());
  EXPECT_TRUE(pairing_.load());

  model.askToUnpair();
  model.confirmUnpair();
  // Removing the published record is queued work, so the checks on it have to wait for the pump.
  pump();
  EXPECT_FALSE(model.confirmingUnpair());
  EXPECT_FALSE(model.paired());
  EXPECT_FALSE(pairing_.load());
  EXPECT_FALSE(records_.stored("peer-mac"));
}

TEST_F(DevicesModelTest, TheOwnedSessionPairsAndTheTabFollows) {
  DevicesModel model(services());
  model.session().start();
  pump();
  EXPECT_EQ(model.session().phase().kind, PairingPhase::Kind::waitingForPeer);
  // phone() reads this computer's record before answering, so it must come after the pump that
  // published it.
  phone(now());
  main_.advance(PairingSession::kPollPeriod);
  pump();
  ASSERT_EQ(model.session().phase().kind, PairingPhase::Kind::peerFound);
  model.session().approve();
  pump();
  // The phone publishes a second time because it has to take in the record as it stands after
  // approve(). The next poll then finds both sides approved and completes the pairing.
  phone(now());
  main_.advance(PairingSession::kPollPeriod);
  pump();
  EXPECT_EQ(model.session().phase().kind, PairingPhase::Kind::paired);
  ASSERT_TRUE(model.paired());
  EXPECT_EQ(model.paired()->name, "Ann's phone");
  EXPECT_TRUE(pairedLine(model.paired()->pairedAt).starts_with("Paired "));
}

// The argument counts seconds from the start of 2001 in UTC: 8917 days and 12 hours give the date
// below. Noon keeps the month at June even twelve hours west of UTC.
TEST_F(DevicesModelTest, PairedLineShowsTheDate) {
  // 2025-06-01 12:00:00 UTC; the day may differ by the local time zone, the year does not.
  const std::string line = pairedLine(770472000);
  EXPECT_TRUE(line.starts_with("Paired ")) << line;
  EXPECT_NE(line.find("2025"), std::string::npos) << line;
  EXPECT_NE(line.find("Jun"), std::string::npos) << line;
}

}  // namespace
}  // namespace halyard
