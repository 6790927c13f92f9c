/*
 * Tests running a child process by way of small shell scripts. Each script forces one way for a
 * run to end: an exit code, a signal, a time limit, too much output, or a reader that asks to
 * stop. The tests then compare the recorded ending with the captured output. They need a POSIX
 * shell and /proc, so they are tied to Linux.
 */
#include "common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
  const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, as in "12 (sleep) Z". The name may itself hold a
  // parenthesis, so the last one is looked for; text without any counts as ended.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

ChildRun shell(const std::string& script, const ChildOptions& options = {}) {
  const std::vector<std::string> args{"-c", script};
  auto run = run_child("sh", args, options);
  // A script that cannot be started fails the test here, and the caller goes on with a default
  // result.
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message());
  return run.ok() ? std::move(*run) : ChildRun{};
}

TEST(ChildProcess, KeepsOutputStreamsApartWithEmptyInputAndTheExitCode) {
  // cat returns only at the end of its input, so the script gets past it because the input is
  // empty.
  auto run = shell("cat; printf 'to out'; printf 'to err' >&2; exit 3");
  EXPECT_EQ(run.ending, ChildEnding::Exited);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_FALSE(run.succeeded());
  EXPECT_EQ(run.out, "to out");
  EXPECT_EQ(run.err, "to err");

  // $$ is the shell's own process id, so the child ends by a signal and not by an exit code.
  auto signalled = shell("kill -TERM $$");
  EXPECT_EQ(signalled.ending, ChildEnding::Signalled);
  EXPECT_EQ(signalled.signal, SIGTERM);
}

TEST(ChildProcess, ProgramsThatCannotStartAreErrors) {
  testkit::TempDir dir;
  const std::vector<std::string> none;
  auto missing = run_child(dir / "absent", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The file exists but is written without execute permission, which must give a different error
  // from a missing file.
  auto not_executable = run_child(dir.write("plain", "#!/bin/sh\n"), none);
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
  // A bare name is looked up on the PATH, unlike the full paths above.
  EXPECT_FALSE(run_child("no-such-program-anywhere", none).ok());
}

TEST(ChildProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  testkit::TempDir dir;
  const auto pid_file = dir / "pid";
  // The child starts a grandchild that would outlive it, then hangs itself.
  auto run = shell("sleep 60 & echo $! > '" + pid_file.string() + "'; printf partial; wait",
                   {.time_limit = 300ms, .on_stdout = {}});
  EXPECT_EQ(run.ending, ChildEnding::TimedOut);
  // Output written before the limit struck is kept.
  EXPECT_EQ(run.out, "partial");
  const pid_t grandchild = std::stoi(testkit::read_file(pid_file));
  // Waits up to about a second (100 times 10 ms), since a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 100 && !process_ended(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(grandchild)) << "the grandchild outlived the time limit";

  // A child that closes its streams and goes on is also held to the limit.
  auto closed = shell("exec >/dev/null 2>&1; sleep 60", {.time_limit = 300ms, .on_stdout = {}});
  EXPECT_EQ(closed.ending, ChildEnding::TimedOut);
}

// A reader slower than the limit: the time it takes counts against the child unless the
// options leave it out.
TEST(ChildProcess, TheReadersTimeCountsAgainstTheLimitUnlessLeftOut) {
  for (const bool left_out : {false, true}) {
    // The child prints one word and is done, but the reader sleeps 1.5 s against a limit of 1 s,
    // so only the way time is counted decides the ending.
    ChildOptions options{.time_limit = 1s, .on_stdout = [](std::string_view) {
                           std::this_thread::sleep_for(1500ms);
                           return true;
                         }};
    options.limit_excludes_on_stdout = left_out;
    auto run = shell("printf piece", options);
    EXPECT_EQ(run.ending, left_out ? ChildEnding::Exited : ChildEnding::TimedOut) << "left out: " << left_out;
  }
}

TEST(ChildProcess, OutputIsCappedWhileItIsRead) {
  // yes never stops by itself, so the run can end only through the cap, and exactly the capped
  // amount is kept.
  auto flood = shell("yes", {.time_limit = {}, .max_stdout = 100'000, .on_stdout = {}});
  EXPECT_EQ(flood.ending, ChildEnding::OutputTooLarge);
  EXPECT_EQ(flood.out.size(), 100'000u);

  // Error output has a softer rule: what exceeds the cap is dropped and marked as truncated, while
  // the child runs on to a normal exit.
  auto noisy = shell("head -c 300000 /dev/zero >&2; echo done", {.time_limit = {}, .max_stderr = 1000, .on_stdout = {}});
  EXPECT_TRUE(noisy.succeeded());
  EXPECT_EQ(noisy.out, "done\n");
  EXPECT_EQ(noisy.err.size(), 1000u);
  EXPECT_TRUE(noisy.err_truncated);
}

TEST(ChildProcess, StreamsStandardOutputPieceByPiece) {
  std::string seen;
  // How the output is cut into pieces is not fixed, so they are joined before comparing. With a
  // reader set, nothing is gathered in out.
  auto all = shell("head -c 500000 /dev/zero | tr '\\0' x", {.time_limit = {}, .on_stdout = [&](std::string_view piece) {
                     seen += piece;
                     return true;
                   }});
  EXPECT_TRUE(all.succeeded());
  EXPECT_TRUE(all.out.empty());
  EXPECT_EQ(seen, std::string(500000, 'x'));

  size_t taken = 0;
  auto stopped = shell("yes", {.time_limit = {}, .on_stdout = [&](std::string_view piece) {
                         taken += piece.size();
                         // Returning false asks for the run to be stopped, here once 10,000 bytes
                         // have arrived.
                         return taken < 10'000;
                       }});
  EXPECT_EQ(stopped.ending, ChildEnding::Stopped);
}

}  // namespace
}  // namespace common
