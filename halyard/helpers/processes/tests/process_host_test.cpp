/*
 * Tests ProcessHost with real child processes: what a helper inherits, how its end is reported,
 * which errors a failed launch returns, and that no child outlives the host. Two channels tell a
 * test what happened: the fake helper writes its own record file, read to learn when it has
 * started and with which settings, while Exits gathers the statuses the host reports from its
 * thread. Waits have a time limit, so a missing event fails the test instead of hanging it.
 */
#include "halyard/helpers/processes/process_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "testkit/halyard/fake_helper.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
namespace env = testkit::fake_helper_env;
using namespace std::chrono_literals;

// Collects the exits the host reports.
struct Exits {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, int> statuses;

  // The returned handler runs on the host's thread while the test waits on its own, hence the
  // mutex around the map.
  ProcessHost::ExitHandler handler() {
    return [this](pid_t pid, int status) {
      std::lock_guard lock(mutex);
      statuses[pid] = status;
      changed.notify_all();
    };
  }
  std::optional<int> waitFor(pid_t pid) {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so an exit reported before this call is found too.
    // After 20 s the result is empty.
    if (!changed.wait_for(lock, 20s, [&] { return statuses.count(pid) > 0; })) return std::nullopt;
    return statuses[pid];
  }
};

class ProcessHostTest : public ::testing::Test {
 protected:
  // Whether the child has written its start line, or with `ready` its ready line.
  bool eventuallyRecorded(pid_t pid, bool ready) {
    // 4000 rounds of 5 ms make about 20 s.
    for (int i = 0; i < 4000; ++i) {
      for (const auto& e : testkit::readFakeHelperRecord(dir_ / "record"))
        if (e.pid == pid && (ready ? e.ready : e.started)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::path helper(std::string_view name) { return testkit::installFakeHelper(dir_ / "bin", name); }

  // Must come before record_, whose initial value is built from this folder.
  testkit::TempDir dir_{"process-host"};
  testkit::ScopedEnv record_{env::record, (dir_ / "record").c_str()};
  // Gives the app a NO_COLOR of its own, so the first test can show that the helper gets "1" in
  // its place.
  testkit::ScopedEnv noColor_{"NO_COLOR", "0"};
};

TEST_F(ProcessHostTest, AChildRunsWithItsLogAsOutputAndNothingElseOpen) {
  testkit::ScopedEnv watch(env::watch, "sleep");
  testkit::ScopedEnv said(env::stderrText, "watching now");
  ProcessHost host;
  Exits exits;
  const auto log = openHelperLog(dir_ / "logs", "watch");
  auto pid = host.launch({helper("quarry"), {"watch"}, log.get()}, exits.handler());
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Until the child has written its start line it may still be starting.
  for (int i = 0; i < 2000 && testkit::readFakeHelperRecord(dir_ / "record").empty(); ++i)
    std::this_thread::sleep_for(5ms);

  const fs::path fds = "/proc/" + std::to_string(*pid) + "/fd";
  // The listing is taken from outside through /proc, so it shows what the helper really holds. A
  // descriptor of the app or the report pipe left open would appear as a fourth entry.
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator(fds)) open.push_back(entry.path().filename().string());
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fds / "1"), dir_ / "logs/watch.log");
  EXPECT_EQ(fs::read_symlink(fds / "2"), dir_ / "logs/watch.log");
  // A group id equal to the pid means the helper leads its own group, which the host relies on
  // when it kills by group.
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(host.running(), 1u);

  const auto events = testkit::readFakeHelperRecord(dir_ / "record");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].noColor, "1");
  EXPECT_EQ(events[0].args, std::vector<std::string>{"watch"});

  EXPECT_TRUE(host.signal(*pid, SIGTERM));
  const auto status = exits.waitFor(*pid);
  ASSERT_TRUE(status.has_value());
  // The helper died of the signal itself, so SIGTERM had its default action and was not blocked.
  EXPECT_TRUE(WIFSIGNALED(*status));
  // Holds as soon as waitFor returns, because the host removes the entry before it calls the
  // handler.
  EXPECT_EQ(host.running(), 0u);
  EXPECT_FALSE(host.signal(*pid, SIGTERM));  // reaped: the pid is no longer this child's
  // The text went to standard error, so this shows that the stream reaches the log as well.
  EXPECT_EQ(testkit::read_file(dir_ / "logs/watch.log"), "watching now\n");
}

TEST_F(ProcessHostTest, ExitStatusesAndLaunchFailures) {
  testkit::ScopedEnv watch(env::watch, "exit:3");
  ProcessHost host;
  Exits exits;
  const auto log = openHelperLog(dir_ / "logs", "watch");
  auto pid = host.launch({helper("quarry"), {"watch"}, log.get()}, exits.handler());
  ASSERT_TRUE(pid.ok());
  const auto status = exits.waitFor(*pid);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  const fs::path plain = dir_.write("bin/plain", "not a program");
  // Readable and writable but not executable, so the exec fails with a permission error, not with
  // a missing file.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // The error arises in the child after the fork and comes back through the report pipe, so the
  // caller sees the system's own code.
  EXPECT_EQ(host.launch({dir_ / "bin/missing", {}, log.get()}, exits.handler()).error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(host.launch({plain, {}, log.get()}, exits.handler()).error(), std::errc::permission_denied);
  // Failed launches never enter the map, and the first child has already been reaped.
  EXPECT_EQ(host.running(), 0u);
}

TEST_F(ProcessHostTest, ALogThatCannotBeOpenedDropsTheOutput) {
  // With a plain file in the folder's place, neither the folder nor the log inside it can be
  // created.
  dir_.write("logs", "a file where the folder should be");
  const auto log = openHelperLog(dir_ / "logs", "watch");
  ASSERT_TRUE(log);
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(log.get())), "/dev/null");

  testkit::ScopedEnv watch(env::watch, "exit:0");
  ProcessHost host;
  Exits exits;
  // The launch has to work with the null device just as with a real log.
  auto pid = host.launch({helper("quarry"), {"watch"}, log.get()}, exits.handler());
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(exits.waitFor(*pid).has_value());
}

TEST_F(ProcessHostTest, ChildrenDieWithTheHost) {
  // One ends on SIGTERM; one ignores it and is killed once its grace has passed.
  for (const char* behaviour : {"sleep", "sleep-past-term"}) {
    testkit::ScopedEnv watch(env::watch, behaviour);
    pid_t pid = 0;
    {
      ProcessHost host;
      const auto log = openHelperLog(dir_ / "logs", "watch");
      // An empty handler is allowed; the host skips the call.
      auto launched = host.launch({helper("quarry"), {"watch"}, log.get()}, nullptr);
      ASSERT_TRUE(launched.ok());
      pid = *launched;
      // The child must have set up its signals before the host goes.
      ASSERT_TRUE(eventuallyRecorded(pid, std::string_view(behaviour) != "sleep"));
    }
    // A process that has ended but not been reaped keeps its /proc entry, so a missing entry
    // proves both.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << behaviour;  // ended and reaped
  }
}

}  // namespace
}  // namespace halyard
