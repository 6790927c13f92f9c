/*
 * Runs PhoneLinkMonitor against a real pairing store and event bus, with a fake clock and a
 * hand-driven executor, so timers and posted notices run only when a test moves them. The tests
 * walk one monitor through a table of events, check that a stray call is ignored, and follow the
 * pairing as it comes, goes and returns.
 */
#include "halyard/phonelink/monitor/phone_link_monitor.h"

#include <gtest/gtest.h>

#include <functional>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using State = PhoneLinkMonitor::State;

// Members stand in dependency order: the store refers to the defaults, bus and identity, and the
// executor to the clock, so each is built after what it uses and destroyed before it.
class PhoneLinkMonitorTest : public ::testing::Test {
 protected:
  void pair(const std::string& name) { store.save({name, DeviceRole::phone, std::string(32, '\x05'), 1.0}); }

  testkit::TempDir dir;
  SettingsDefaults defaults{dir.path() / "defaults.conf"};
  EventBus bus;
  FileVault vault{dir.path() / "keys"};
  DeviceIdentity identity{vault};
  PairingStore store{defaults, bus, identity};
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
};

TEST_F(PhoneLinkMonitorTest, FollowsConnectionsRequestsAndTheContactWindow) {
  pair("Ann's iPhone");
  PhoneLinkMonitor monitor({store, bus, main, clock});
  EXPECT_EQ(monitor.state(), State::idle());
  EXPECT_EQ(monitor.deviceName(), "Ann's iPhone");
  // Being paired is not contact: lastSeen stays empty until a connection or request event.
  EXPECT_FALSE(monitor.lastSeen());

  using Step = std::function<void()>;
  // The rows share one monitor and build on each other. A timer is expected only while both counts
  // are zero and the last contact is recent.
  const struct {
    const char* name;
    Step act;
    std::chrono::milliseconds advance;
    State expected;
    bool timerPending;
  } steps[] = {
      {"open", [&] { monitor.connectionOpened("Kitchen iPhone"); }, 0ms, State::connected(), false},
      {"second open", [&] { monitor.connectionOpened("Kitchen iPhone"); }, 0ms, State::connected(), false},
      {"one of two closes", [&] { monitor.connectionClosed(); }, 0ms, State::connected(), false},
      {"request", [&] { monitor.requestBegan(); }, 0ms, State::working(false), false},
      {"first token", [&] { monitor.beginWriting(); }, 0ms, State::working(true), false},
      {"second token", [&] { monitor.beginWriting(); }, 0ms, State::working(true), false},
      {"overlapping request resets writing", [&] { monitor.requestBegan(); }, 0ms, State::working(false), false},
      {"its token", [&] { monitor.beginWriting(); }, 0ms, State::working(true), false},
      {"one ends", [&] { monitor.endRequest(); }, 0ms, State::working(true), false},
      {"last ends", [&] { monitor.endRequest(); }, 0ms, State::connected(), false},
      {"last connection closes", [&] { monitor.connectionClosed(); }, 0ms, State::connected(), true},
      {"120.4 s later", [] {}, 120400ms, State::connected(), true},
      {"120.5 s after the close", [] {}, 100ms, State::idle(), false},
      {"a close at zero stays zero", [&] { monitor.connectionClosed(); }, 0ms, State::connected(), true},
      {"an end at zero too", [&] { monitor.endRequest(); }, 0ms, State::connected(), true},
  };
  // Connections go 1, 2, 1 and requests 1, 2, 1, 0 before the last close brings connections to 0
  // and starts the wait. At 120.4 s the timer has not fired; 0.1 s more fires it and the state
  // drops to idle.
  for (const auto& step : steps) {
    step.act();
    main.advance(step.advance);
    EXPECT_EQ(monitor.state(), step.expected) << step.name;
    EXPECT_EQ(monitor.expiryPending(), step.timerPending) << step.name;
    EXPECT_GE(monitor.openConnections(), 0) << step.name;
    EXPECT_GE(monitor.servingRequests(), 0) << step.name;
  }
  EXPECT_EQ(monitor.deviceName(), "Kitchen iPhone");
  // The last two rows each stamp a new contact and arm a timer, so a count of one shows that the
  // earlier timer was cancelled.
  EXPECT_EQ(main.pendingTimers(), 1u) << "one expiry timer at a time";
}

TEST_F(PhoneLinkMonitorTest, WritingWithoutARequestChangesNothing) {
  pair("P");
  PhoneLinkMonitor monitor({store, bus, main, clock});
  int changes = 0;
  // Connected after construction, so the changed emitted by the constructor's own recompute is not
  // counted.
  QObject::connect(&monitor, &PhoneLinkMonitor::changed, [&] { ++changes; });
  monitor.beginWriting();
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(monitor.lastSeen());
  EXPECT_EQ(monitor.state(), State::idle());
}

TEST_F(PhoneLinkMonitorTest, FollowsThePairing) {
  PhoneLinkMonitor monitor({store, bus, main, clock});
  EXPECT_EQ(monitor.state(), State::unpaired());
  pair("New Phone");
  // The save only queued the notice on the executor; the monitor learns of the phone when the
  // queue runs here.
  main.runPending();
  EXPECT_EQ(monitor.state(), State::idle());
  EXPECT_EQ(monitor.deviceName(), "New Phone");

  // No endRequest follows, so the count stays at 1 through the clear and the second save.
  monitor.requestBegan();
  store.clear();
  main.runPending();
  EXPECT_EQ(monitor.state(), State::unpaired());
  EXPECT_FALSE(monitor.deviceName());
  pair("New Phone");
  main.runPending();
  EXPECT_EQ(monitor.state(), State::working(false)) << "the counters outlive the unpairing";
}

}  // namespace
}  // namespace halyard
