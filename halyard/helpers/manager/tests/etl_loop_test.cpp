// courier's ETL loop: waiting while the model is busy, the pause after each pass, replacing a
// loop, and stopping.

#include "manager_fixture.h"

namespace halyard {
namespace {

class ETLLoopTest : public ManagerTest {
 protected:
  ETLLoopTest() { install("courier"); }

  HelperManager& prepared(Workers& workers) {
    options_.busyRecently = [this] { return busy_(); };
    HelperManager& m = manager(workers);
    m.prepare();
    return m;
  }

  std::vector<testkit::FakeHelperEvent> passes() const {
    std::vector<testkit::FakeHelperEvent> found;
    for (auto& e : starts("courier"))
      if (e.args == std::vector<std::string>{"etl"}) found.push_back(e);
    return found;
  }

  std::function<bool()> busy_ = [] { return false; };
};

TEST_F(ETLLoopTest, PassesWaitWhileTheModelIsBusyAndPauseAfterEachOther) {
  HelperManager& m = prepared(queued_);
  int asked = 0;
  std::string pidsDuringLaterCheck = "unset";
  busy_ = [&] {
    ++asked;
    if (asked == 5) {  // after the first pass and its pause
      pidsDuringLaterCheck = pidFile();
      EXPECT_TRUE(m.children().empty());
      m.stop();
    }
    return asked <= 3;
  };
  m.startETLLoop("imessage");
  EXPECT_EQ(queued_.drain(), 1u);  // runs the loop to its end on this thread
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{15s, 15s, 15s, 300s}));
  EXPECT_EQ(passes().size(), 1u);
  EXPECT_EQ(pidsDuringLaterCheck, "");
  EXPECT_TRUE(fs::exists(home_.paths().logsDir() / "etl.log"));
}

TEST_F(ETLLoopTest, AFailedPassIsFollowedByThePauseToo) {
  testkit::ScopedEnv fails(helper_env::etl, "exit:3");
  HelperManager& m = prepared(queued_);
  int asked = 0;
  busy_ = [&] {
    if (++asked == 3) m.stop();
    return false;
  };
  m.startETLLoop("imessage");
  queued_.drain();
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{300s, 300s}));
  EXPECT_EQ(passes().size(), 2u);
}

TEST_F(ETLLoopTest, AReplacingLoopWaitsForTheRunningPass) {
  testkit::ScopedEnv slow(helper_env::etl, "sleep:1500");
  HelperManager& m = prepared(threads_);
  m.startETLLoop("imessage");
  ASSERT_TRUE(eventually([&] { return passes().size() == 1; }));
  m.startETLLoop("imessage");
  ASSERT_TRUE(eventually([&] { return passes().size() == 2; }));
  m.stop();  // ends the second pass and, at its next check, the loop
  std::set<pid_t> passPids;  // the token command ran first: leave it out
  for (const auto& pass : passes()) passPids.insert(pass.pid);
  std::vector<testkit::FakeHelperEvent> events;
  for (auto& e : testkit::readFakeHelperRecord(record_path_))
    if (passPids.count(e.pid) > 0) events.push_back(e);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events[0].started);
  EXPECT_FALSE(events[1].started);  // the first pass ended before the second began
  EXPECT_EQ(events[1].pid, events[0].pid);
  EXPECT_TRUE(events[2].started);
  EXPECT_TRUE(eventually([&] { return m.children().empty(); }));
  EXPECT_FALSE(fs::exists(home_.paths().helpersPidFile()));
}

TEST_F(ETLLoopTest, NoLoopForQuarryForAUnitOrWhenSwitchedOff) {
  install("quarry");
  HelperManager& m = prepared(queued_);
  m.startETLLoop("icloud");
  EXPECT_EQ(queued_.queued(), 0u);
  m.disableEngine("courier");
  m.startETLLoop("imessage");
  EXPECT_EQ(queued_.queued(), 0u);

  unit("com.courier.etl", "\"/opt/c/courier\" \"etl\"");
  HelperManager& withUnit = prepared(queued_);
  withUnit.startETLLoop("imessage");
  EXPECT_EQ(queued_.queued(), 0u);
  EXPECT_EQ(withUnit.engineBinary("imessage"), fs::path("/opt/c/courier"));
}

}  // namespace
}  // namespace halyard
