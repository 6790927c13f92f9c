// Supervised children: the back-off, giving up, helpers.pid, and the ends that are not
// answered with a relaunch.

#include <signal.h>

#include "manager_fixture.h"

namespace halyard {
namespace {

class SupervisionTest : public ManagerTest {
 protected:
  SupervisionTest() { watch_ = install("quarry"); }

  HelperLaunchDescription watch() const { return {"quarry", watch_, {"watch"}, "watch", "watch"}; }

  // The one child of that role, once it runs.
  pid_t runningChild(std::string_view role = "watch") {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      for (const auto& c : manager_->children())
        if (c.role == role) pid = c.pid;
      return pid != 0;
    }));
    return pid;
  }

  // Waits until the child's end has been handed to the workers, then runs that step.
  void answerEnd() {
    ASSERT_TRUE(eventually([&] { return queued_.queued() > 0; }));
    queued_.drain();
  }

  std::vector<Clock::Duration> seconds(std::initializer_list<int> list) {
    std::vector<Clock::Duration> out;
    for (int s : list) out.push_back(std::chrono::seconds(s));
    return out;
  }

  testkit::ScopedEnv sleeps_{helper_env::watch, "sleep"};
  fs::path watch_;
};

TEST_F(SupervisionTest, AChildThatKeepsDyingIsLaunchedFiveTimesThenGivenUp) {
  HelperManager& m = manager(queued_);
  m.spawnChild(watch(), 0);
  std::set<pid_t> launched;
  for (int launch = 1; launch <= 5; ++launch) {
    const pid_t pid = runningChild();
    launched.insert(pid);
    EXPECT_EQ(pidFile(), std::to_string(pid)) << "launch " << launch;
    ::kill(pid, SIGKILL);
    answerEnd();
  }
  EXPECT_EQ(clock_.sleeps(), seconds({1, 2, 4, 8, 16}));
  EXPECT_EQ(m.gaveUpEngines(), std::set<std::string>{"quarry"});
  EXPECT_TRUE(m.children().empty());
  EXPECT_EQ(pidFile(), "");
  EXPECT_EQ(launched.size(), 5u);
}

TEST_F(SupervisionTest, ALongLifeStartsTheCountAfresh) {
  HelperManager& m = manager(queued_);
  m.spawnChild(watch(), 3);
  clock_.advance(90s);
  ::kill(runningChild(), SIGKILL);
  answerEnd();  // 8 s after a count of 3; relaunched with 0
  ::kill(runningChild(), SIGKILL);
  answerEnd();  // so 1 s now
  EXPECT_EQ(clock_.sleeps(), seconds({8, 1}));

  // A short life at count 4: the relaunch is refused.
  m.spawnChild({"courier", watch_, {"watch"}, "watch", "watch"}, 4);
  pid_t courier = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : m.children())
      if (c.engine == "courier") courier = c.pid;
    return courier != 0;
  }));
  clock_.advance(5s);
  ::kill(courier, SIGKILL);
  answerEnd();
  EXPECT_EQ(clock_.sleeps().back(), 16s);
  EXPECT_EQ(m.gaveUpEngines(), std::set<std::string>{"courier"});
}

TEST_F(SupervisionTest, EndsOnPurpose) {
  struct Case {
    const char* name;
    std::function<void(HelperManager&)> end;
    bool relaunched;
  };
  const std::vector<Case> cases = {
      {"the watcher restarted", [](HelperManager& m) { m.restartWatcher("icloud"); }, true},
      {"the engine switched off", [](HelperManager& m) { m.disableEngine("quarry"); }, false},
      {"the app quitting", [](HelperManager& m) { m.stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperManager& m = manager(queued_);
    const size_t sleepsBefore = clock_.sleeps().size();
    m.spawnChild(watch(), 2);
    const pid_t first = runningChild();
    c.end(m);
    answerEnd();
    if (c.relaunched) {
      // Relaunched with the count it had: a second end waits as long again (4 s, not 8 s).
      const pid_t second = runningChild();
      EXPECT_NE(second, first);
      EXPECT_EQ(pidFile(), std::to_string(second));
      ::kill(second, SIGKILL);
      answerEnd();
      const auto sleeps = clock_.sleeps();
      EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin() + sleepsBefore, sleeps.end()), seconds({4, 4}));
      m.stop();
      answerEnd();
    } else {
      EXPECT_TRUE(m.children().empty());
      EXPECT_EQ(queued_.queued(), 0u);  // no relaunch under way
    }
    EXPECT_TRUE(m.gaveUpEngines().empty());
    manager_.reset();
  }
}

TEST_F(SupervisionTest, TheStoppedInferenceServerIsNotRelaunched) {
  HelperManager& m = manager(queued_);
  const fs::path tessel = install("tessel");
  testkit::ScopedEnv idle(helper_env::inference, "sleep");
  m.spawnChild({"tessel", tessel, {"serve", "--model", "/m/x", "--port", "1"}, "tessel-serve", "serve"}, 0);
  m.spawnChild(watch(), 0);
  const pid_t server = runningChild("serve");
  runningChild("watch");
  EXPECT_EQ(pidFile().find(std::to_string(server)) != std::string::npos, true);
  EXPECT_TRUE(m.stopInferenceServer());
  EXPECT_EQ(m.children().size(), 1u);
  answerEnd();
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(m.children().size(), 1u);
  EXPECT_EQ(pidFile().find(std::to_string(server)), std::string::npos);
  EXPECT_FALSE(m.stopInferenceServer());

  m.stop();
  EXPECT_FALSE(fs::exists(home_.paths().helpersPidFile()));
  answerEnd();  // the watcher's end: no relaunch, and helpers.pid stays gone
  EXPECT_FALSE(fs::exists(home_.paths().helpersPidFile()));
  EXPECT_TRUE(m.children().empty());
}

// A server that does not end when asked is killed once the grace time is over, so whoever
// waits for it never meets the dying server on its port.
TEST_F(SupervisionTest, WaitingForTheStoppedServerEndsIt) {
  HelperManager& m = manager(queued_);
  const fs::path tessel = install("tessel");
  for (const char* behaviour : {"sleep", "sleep-past-term"}) {
    SCOPED_TRACE(behaviour);
    testkit::ScopedEnv serve(helper_env::inference, behaviour);
    m.spawnChild({"tessel", tessel, {"serve", "--model", "/m/x", "--port", "1"}, "tessel-serve", "serve"}, 0);
    const pid_t server = runningChild("serve");
    if (std::string_view(behaviour) == "sleep-past-term") {
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : testkit::readFakeHelperRecord(record_path_))
          if (e.ready && e.pid == server) return true;
        return false;
      }));
    }
    EXPECT_TRUE(m.stopInferenceServer());
    EXPECT_TRUE(m.awaitInferenceServerExit(std::chrono::milliseconds(200)));
    EXPECT_NE(::kill(server, 0), 0);  // gone and reaped
    answerEnd();
  }
  EXPECT_TRUE(m.awaitInferenceServerExit(std::chrono::milliseconds(0)));  // nothing to wait for
}

}  // namespace
}  // namespace halyard
