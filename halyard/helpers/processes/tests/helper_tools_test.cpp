/*
 * Tests the process utilities with real files and real processes in temporary folders. Fake
 * helpers are installed under the names the code looks for and take their behaviour from
 * environment variables that last for one scope. The cleanup test joins both parts of the library:
 * processes started as leftovers stand for an earlier run, and one launched through ProcessHost
 * stands for the current one.
 */
#include "halyard/helpers/processes/helper_tools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "halyard/helpers/processes/process_host.h"
#include "testkit/halyard/fake_helper.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
namespace env = testkit::fake_helper_env;
using namespace std::chrono_literals;

TEST(HelperTools, TheFirstExecutableFileOfTheFoldersIsTheHelper) {
  testkit::TempDir dir("helper-lookup");
  const fs::path plain = dir.write("a/quarry", "not executable");
  // Leaves the file without any execute bit, so access() refuses it.
  fs::permissions(plain, fs::perms::owner_read);
  fs::create_directories(dir / "b/quarry");  // a folder of that name
  const fs::path found = testkit::installFakeHelper(dir / "c", "quarry");
  testkit::installFakeHelper(dir / "d", "quarry");
  // Each folder before "c" fails for its own reason: missing, not executable, a folder instead of
  // a file. "d" holds a good match too, which shows that the first one wins.
  const std::vector<fs::path> folders = {dir / "missing", dir / "a", dir / "b", dir / "c", dir / "d"};
  EXPECT_EQ(findHelperBinary("quarry", folders), found);
  EXPECT_EQ(findHelperBinary("tessel", folders), std::nullopt);
  EXPECT_EQ(defaultHelperFolders("/opt/halyard/halyard", "/home/u"),
            (std::vector<fs::path>{"/opt/halyard/helpers", "/usr/local/bin", "/home/u/.local/bin"}));
}

TEST(HelperTools, PidFileLinesThatAreNotNumbersAreSkipped) {
  testkit::TempDir dir("pid-file");
  struct Case {
    std::string text;
    std::vector<pid_t> pids;
  };
  const std::vector<Case> cases = {
      {"123\n\n456\nabc", {123, 456}},
      {" +7\t\n-3\n2147483647\n2147483648\n12x\n4 5\n", {7, -3, 2147483647}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.write("helpers.pid", c.text);
    EXPECT_EQ(readPidFile(file), c.pids) << c.text;
  }
  EXPECT_TRUE(readPidFile(dir / "none").empty());

  writePidFile(dir / "helpers.pid", {41, 42});
  EXPECT_EQ(testkit::read_file(dir / "helpers.pid"), "41\n42");
  writePidFile(dir / "helpers.pid", {});
  // An empty list still leaves a file. Deleting it is up to killStaleHelpers.
  EXPECT_TRUE(fs::exists(dir / "helpers.pid"));
  EXPECT_EQ(testkit::read_file(dir / "helpers.pid"), "");
}

TEST(HelperTools, RunForOutputGivesTheOutputOfASuccessOnly) {
  testkit::TempDir dir("run-for-output");
  const fs::path quarry = testkit::installFakeHelper(dir / "bin", "quarry");
  testkit::ScopedEnv watch(env::watch, "sleep");
  {
    testkit::ScopedEnv token(env::token, "secret-token");
    // The leading spaces and the line feed are expected back: the output is not trimmed.
    EXPECT_EQ(runForOutput(quarry, {"connect", "--token-only"}, 10s), "  secret-token\n");
  }
  {
    // The bytes FF and FE never occur in UTF-8, so the run succeeds but its output is refused.
    testkit::ScopedEnv token(env::token, "\xff\xfe");
    EXPECT_EQ(runForOutput(quarry, {"connect", "--token-only"}, 10s), std::nullopt);  // not UTF-8
  }
  EXPECT_EQ(runForOutput(quarry, {"connect", "--token-only"}, 10s), std::nullopt);  // exits 1
  EXPECT_EQ(runForOutput(dir / "bin/none", {}, 10s), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runForOutput(quarry, {"watch"}, 300ms), std::nullopt);  // hangs: stopped at the limit
  // Far above the 300 ms limit so that a slow machine passes, yet it still catches a run that
  // ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// What an earlier run left behind ends; this run's own helpers (the model server the first-run
// tour started before the others) stay running and listed.
TEST(HelperTools, OnlyLeftoversOfAnEarlierRunListedInThePidFileAreEnded) {
  testkit::TempDir dir("stale-helpers");
  testkit::ScopedEnv watch(env::watch, "sleep");
  const fs::path bin = dir.path() / "bin";
  // Children of this process are spared by killStaleHelpers, so the leftovers must have another
  // parent for the result expected below.
  const pid_t stale = testkit::startLeftover(testkit::installFakeHelper(bin, "quarry"));
  const pid_t longName = testkit::startLeftover(testkit::installFakeHelper(bin, "a-helper-with-a-long-name"));
  // Its name is not in the list passed below, so it has to survive although the file lists it.
  const pid_t unrelated = testkit::startLeftover(testkit::installFakeHelper(bin, "sleeper"));
  ASSERT_GT(stale, 1);
  ASSERT_GT(longName, 1);
  ASSERT_GT(unrelated, 1);
  ProcessHost host;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, int> ended;
  const auto log = openHelperLog(dir / "logs", "tessel");
  // The handler runs on the host's thread, so the map is shared and needs the mutex.
  auto own = host.launch({testkit::installFakeHelper(bin, "tessel"), {"watch"}, log.get()}, [&](pid_t p, int status) {
    std::lock_guard lock(mutex);
    ended[p] = status;
    changed.notify_all();
  });
  ASSERT_TRUE(own.ok());
  // Waits up to 500 times 10 ms, or 5 s, because /proc shows the earlier program until the new one
  // has been executed.
  for (int i = 0; i < 500 && processProgramName(longName) != "a-helper-with-a-long-name"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processProgramName(longName), "a-helper-with-a-long-name");  // longer than the 15-character command name

  // The blank line and the text are dropped while reading. 0, -1 and 1 are valid numbers and reach
  // killStaleHelpers, which must skip them before any signal is sent.
  const fs::path pidFile = dir.write("helpers.pid", std::to_string(stale) + "\n\nnot a pid\n0\n-1\n1\n" +
                                                        std::to_string(unrelated) + "\n" + std::to_string(longName) +
                                                        "\n" + std::to_string(*own));
  // The long name is not among the default programs, so the list is passed in full. It has 25
  // characters; a check against the command name would see only "a-helper-with-a".
  const auto signalled = killStaleHelpers(pidFile, {"quarry", "courier", "tessel", "a-helper-with-a-long-name"});
  // The ids come back in the order of the file, without the unrelated process and this run's own
  // helper.
  EXPECT_EQ(signalled, (std::vector<pid_t>{stale, longName}));
  EXPECT_TRUE(testkit::processGone(stale));
  EXPECT_TRUE(testkit::processGone(longName));
  EXPECT_EQ(readPidFile(pidFile), std::vector<pid_t>{*own});
  // It is no longer listed, but it still runs.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(unrelated)));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ended.empty()) << "this run's own helper was ended";
  }
  ::kill(unrelated, SIGKILL);
  // Sent through the host, which also reaps the child; the exit handler then wakes the wait below.
  host.signal(*own, SIGKILL);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return ended.count(*own) == 1; }));
  lock.unlock();
  EXPECT_TRUE(killStaleHelpers(dir / "none.pid").empty());  // no file: nothing to do
}

}  // namespace
}  // namespace halyard
