/*
 * Runs the rendezvous, link and model self-tests against an in-memory cloud, a paired home and a
 * scripted model, and compares the lines they log. Time stands still until a test advances `main`,
 * so waits and timeouts can be checked to the second. The self-test objects are temporaries or
 * locals, while the executors and collaborators live in the fixtures or the test body and outlast
 * the callbacks. Endings are recorded as exit codes or completion counts, which also shows that a
 * run ended once.
 */
#include "halyard/app/selftest/link_self_tests.h"

#include <gtest/gtest.h>

#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/rendezvous/peer_record.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/pairing_home.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Must equal the offset the self-test subtracts, or the published ages would not come back as the
// logged ones.
constexpr double kRecordEpoch = 978307200;

class PunchSelfTestTest : public ::testing::Test {
 protected:
  // A record of `role` whose heartbeat is `age` seconds old.
  void publish(DeviceRole role, const std::string& name, double age, std::vector<std::string> endpoints,
               std::optional<double> dialAge = std::nullopt) {
    const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count() - kRecordEpoch;
    PeerRecord peer;
    peer.deviceName = name;
    peer.role = role;
    // The key bytes depend on the role: 32 times 07 for the phone. The tests below build a
    // matching or a different paired device from that.
    peer.pubKeyAgreement = std::string(32, role == DeviceRole::phone ? '\x07' : '\x03');
    peer.pubKeySigning = std::string(32, '\x09');
    peer.heartbeatAt = now - age;
    peer.endpointList = std::move(endpoints);
    // Left unset without a dial age, which the self-test logs as "never".
    if (dialAge) peer.connectRequestedAt = now - *dialAge;
    CloudRecord record{kDevicePeerType, peerRecordName(role), {}, {}};
    peer.write(PeerRecord::identity | PeerRecord::endpoints | PeerRecord::connectRequest, record);
    cloud.put(record);
  }

  Lines run(std::optional<PairedDevice> paired) {
    testkit::HalyardLogCapture log;
    // The lambda returns the pairing given for this run, in place of the one stored in the user
    // defaults.
    PunchSelfTest test{pairing, workers, main, clock, [paired] { return paired; }, [this](int code) { exits.push_back(code); }};
    test.run();
    // The lookups run on the worker and the exit on main, so both queues have to be empty before
    // the lines and codes are complete.
    while (workers.drain() + main.runPending() > 0) {
    }
    return log.lines(LogCategory::selftest);
  }

  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  // Declared before `pairing`, which works on top of it; tests change the records and the
  // connection here directly.
  FakePeerCloud cloud;
  PairingCloud pairing{cloud};
  std::vector<int> exits;
};

TEST_F(PunchSelfTestTest, ReportsBothRecordsAndWhetherThePhoneIsThePairedOne) {
  // The ages have fractions on purpose: 12.7 is logged as 12 and 3.2 as 3, so cutting off can be
  // told from rounding up.
  publish(DeviceRole::mac, "desk", 12.7, {"192.168.1.4:50000", "203.0.113.9:41000"}, 3.2);
  publish(DeviceRole::phone, "Ann's iPhone", 5, {});
  // Same 32 bytes as the published phone key, hence matchesPaired=1.
  const Lines lines = run(PairedDevice{"Ann's iPhone", DeviceRole::phone, std::string(32, '\x07'), 1});
  EXPECT_EQ(lines, (Lines{"PUNCHTEST rendezvous account status=1",
                          "PUNCHTEST mac name=desk heartbeat=12s endpoints=[192.168.1.4:50000,203.0.113.9:41000] lastDial=3",
                          "PUNCHTEST phone name=Ann's iPhone heartbeat=5s endpoints=[] lastDial=never",
                          "PUNCHTEST phone identity matchesPaired=1 pairedWith=Ann's iPhone"}));
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(PunchSelfTestTest, MissingRecordsFailuresAndNoStoredPhoneStillExitWithZero) {
  struct Case {
    const char* name;
    bool offline;
    bool phoneRecord;
    std::optional<PairedDevice> paired;
    Lines expected;
  };
  // Its key is made of 01 bytes where the published phone has 07, so it differs in key as well as
  // in name.
  const PairedDevice other{"Old iPhone", DeviceRole::phone, std::string(32, '\x01'), 1};
  // In the offline case a phone record does exist, so the failure comes from the connection and
  // not from a missing record. With nothing stored, the identity line is left out altogether.
  const std::vector<Case> cases{
      {"offline",
       true,
       true,
       other,
       {"PUNCHTEST rendezvous account status=-1", "PUNCHTEST mac fetch failed: The rendezvous server could not be reached.",
        "PUNCHTEST phone fetch failed: The rendezvous server could not be reached."}},
      {"no phone record", false, false, other,
       {"PUNCHTEST rendezvous account status=1", "PUNCHTEST mac: no record", "PUNCHTEST phone: no record"}},
      {"another phone stored", false, true, other,
       {"PUNCHTEST rendezvous account status=1", "PUNCHTEST mac: no record",
        "PUNCHTEST phone name=Pixel heartbeat=0s endpoints=[10.0.0.2:5] lastDial=never",
        "PUNCHTEST phone identity matchesPaired=0 pairedWith=Old iPhone"}},
      {"nothing stored", false, true, std::nullopt,
       {"PUNCHTEST rendezvous account status=1", "PUNCHTEST mac: no record",
        "PUNCHTEST phone name=Pixel heartbeat=0s endpoints=[10.0.0.2:5] lastDial=never"}},
  };
  for (const auto& c : cases) {
    // The order matters: the cloud must be online while the phone record of the previous case is
    // removed and the new one published. Going offline comes last, just before the run.
    cloud.setOffline(false);
    (void)cloud.remove("peer-phone");
    if (c.phoneRecord) publish(DeviceRole::phone, "Pixel", 0, {"10.0.0.2:5"});
    cloud.setOffline(c.offline);
    exits.clear();
    const Lines lines = run(c.paired);
    EXPECT_EQ(lines, c.expected) << c.name;
    // Exactly one exit, and with code 0, even when both lookups failed.
    EXPECT_EQ(exits, std::vector<int>{0}) << c.name;
  }
}

class LinkSelfTestTest : public ::testing::Test {
 protected:
  testkit::PairingHome home;
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
};

TEST_F(LinkSelfTestTest, EachLineShowsTheMonitorAfterItsEvent) {
  // The stored pairing makes the monitor start as idle under this name. Once a connection opens,
  // the name that came with it is shown instead.
  home.pair("Ann's iPhone");
  PhoneLinkMonitor monitor({home.store, home.bus, main, clock});
  MonitorLinkEvents events(monitor);
  std::vector<int> exits;
  testkit::HalyardLogCapture log;
  // This temporary is gone before the first timer fires; the run goes on with the copies held by
  // its callbacks.
  LinkSelfTest{events, main, [&](int code) { exits.push_back(code); }}.run();
  // All six waits fit into this one second of fake time.
  main.advance(1s);
  // The last line still says connected: after the connection closes, the monitor has not left that
  // state by the time the self-test logs it.
  EXPECT_EQ(log.lines(LogCategory::selftest),
            (Lines{"LINKTEST launch state=idle phone=Ann's iPhone",
                   "LINKTEST authenticated state=connected phone=Selftest iPhone",
                   "LINKTEST asked state=working(writing: false) phone=Selftest iPhone",
                   "LINKTEST firstToken state=working(writing: true) phone=Selftest iPhone",
                   "LINKTEST answered state=connected phone=Selftest iPhone",
                   "LINKTEST hungUp state=connected phone=Selftest iPhone"}));
  EXPECT_EQ(exits, std::vector<int>{0});
}

// download() moves straight on to Downloading, so the next check no longer finds a download to
// approve.
class ScriptedModel final : public ModelWatch {
 public:
  ModelState state() const override { return current; }
  void download() override {
    ++downloads;
    current = model_state::Downloading{};
  }
  ModelState current = model_state::Idle{};
  int downloads = 0;
};

class ModelSelfTestTest : public ::testing::Test {
 protected:
  // The self-test is a temporary here too, so what follows depends on the state shared by its
  // timers.
  void start() {
    ModelSelfTest{model, main, [this] { ++finished; }}.run();
  }
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  ScriptedModel model;
  int finished = 0;
  testkit::HalyardLogCapture log;
};

TEST_F(ModelSelfTestTest, AModelReadyAtOnceGivesOneStateAndOneDoneLine) {
  model.current = model_state::Ready{};
  start();
  EXPECT_EQ(log.lines(LogCategory::selftest), (Lines{"MODELTEST state=" + describe(model.current),
                                                     "MODELTEST done=" + describe(model.current)}));
  EXPECT_EQ(finished, 1);
  // No check may stay queued after an immediate end, or `done` could be called a second time.
  EXPECT_EQ(main.pendingTimers(), 0u);
}

// The model stays Idle, which is also the state the self-test starts from, so no change is seen
// and 239 checks pass in silence.
TEST_F(ModelSelfTestTest, AnIdleModelTimesOutAfter240ChecksWithoutAStateLine) {
  start();
  main.advance(239s);
  EXPECT_TRUE(log.lines(LogCategory::selftest).empty());
  main.advance(1s);
  EXPECT_EQ(log.lines(LogCategory::selftest), (Lines{"MODELTEST timeout state=" + describe(ModelState(model_state::Idle{}))}));
  EXPECT_EQ(finished, 1);
  // Further time must bring neither another check nor a second completion.
  main.advance(10s);
  EXPECT_EQ(log.lines(LogCategory::selftest).size(), 1u);
}

TEST_F(ModelSelfTestTest, APendingDownloadIsApprovedAndFollowedToTheEnd) {
  model.current = model_state::NeedsDownload{1000};
  start();
  // The approval happens inside run() itself, before any timer fires.
  EXPECT_EQ(model.downloads, 1);
  main.advance(1s);
  // Set between two checks, so it is seen at the next one: the first second logged Downloading,
  // the second logs this failure.
  model.current = model_state::Failed{"disk gone", false};
  main.advance(1s);
  const Lines lines = log.lines(LogCategory::selftest);
  // NeedsDownload, Downloading and Failed give one state line apiece, and the closing "done" line
  // makes four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("MODELTEST state=")) << lines[0];
  EXPECT_EQ(lines[1], "MODELTEST state=" + describe(ModelState(model_state::Downloading{})));
  EXPECT_EQ(lines[3], "MODELTEST done=" + describe(model.current));
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace halyard
