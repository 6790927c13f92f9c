/*
 * Crashes child processes on purpose and checks what the panic hook leaves behind: text on stderr,
 * a `panic-*.txt` file and an event in the JSON log. EXPECT_EXIT forks around `crash_in_child` and
 * checks the fatal signal and stderr; the parent then reads the files with `crash_file` and
 * `last_log_line`. The temporary folder is what links the two processes, since nothing the child
 * changes in memory comes back. The final test forks nothing and checks how the backtrace setting
 * is read.
 */
#include "tessel/cli/startup/panic_hook.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tessel/cli/startup/tracing.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each crash runs in a forked child: logging on (file in `logs`), the hook installed for
// `crash_dir`, then the crash.
void crash_in_child(const fs::path& logs, const fs::path& crash_dir, const char* backtrace,
                    const std::function<void()>& crash) {
  // A null `backtrace` leaves the inherited value in place, so tests that compare whole reports
  // pass "0" or "full".
  if (backtrace) ::setenv(tessel::panic_hook::kBacktraceVariable, backtrace, 1);
  ::setenv("NO_COLOR", "1", 1);
  tessel::startup::TracingSetup setup{"run", tessel::cli::LogLevel::Info, 100, logs, std::nullopt, false};
  auto guard = tessel::startup::init_tracing(setup);
  // The exit codes 3 and 5 both fail KilledBySignal, so a child that never crashed can't pass for
  // one that did.
  if (!guard.ok()) std::_Exit(3);
  tessel::panic_hook::install(crash_dir);
  crash();
  std::_Exit(5);  // not reached
}

[[gnu::noinline]] void throw_boom() { throw std::runtime_error("boom 42"); }
[[gnu::noinline]] void throw_number() { throw 42; }
// An exception leaving a noexcept function ends the process through std::terminate, like
// an exception that nothing catches.
void uncaught(void (*thrower)()) noexcept { thrower(); }

// The store through null is the point: the undefined-behaviour checker lets it fault.
[[gnu::no_sanitize_undefined]] void segfault() {
  // The pointee is volatile, so the compiler has to keep the store even though nothing reads it.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// The one crash file in the folder.
std::string crash_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("panic-") && name.ends_with(".txt")) return testkit::read_file(entry.path());
  }
  // A fixed text instead of an exception lets a test assert with a plain comparison that no report
  // was written.
  return "(no crash file)";
}

// The last line of the run's log file.
nlohmann::ordered_json last_log_line(const fs::path& logs) {
  std::ifstream in(logs / "run.jsonl");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // A missing or empty log gives a null value. The ordered type keeps the fields as they were
  // written, which the key order check relies on.
  return last.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(last);
}

class PanicHook : public testing::Test {
 protected:
  // The "fast" style forks and runs the statement at once, so the child shares the parent's `dir`.
  // The "threadsafe" style would start the test again in a new process, with a fixture of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  testkit::TempDir dir;
  fs::path logs() const { return dir.path(); }
};

TEST_F(PanicHook, UncaughtExceptionOnTheMainThread) {
  EXPECT_EXIT(
      crash_in_child(logs(), logs(), "0", [] { uncaught(throw_boom); }), testing::KilledBySignal(SIGABRT),
      "ERROR tessel::panic_hook: tessel panic payload=boom 42 location.file=<unknown> location.line=0 "
      "location.column=0 thread=main");
  // Compares the whole file: with the backtrace at "0" nothing may follow the thread line.
  EXPECT_EQ(crash_file(logs()), "payload: boom 42\nfile: <unknown>\nline: 0\ncol: 0\nthread: main\n");

  // The child died by a signal, so the logging guard's destructor never ran; the event is here
  // only if it reached the file before the abort.
  const auto event = last_log_line(logs());
  EXPECT_EQ(event["level"], "ERROR");
  EXPECT_EQ(event["target"], "tessel::panic_hook");
  std::vector<std::string> keys;
  for (const auto& [key, value] : event["fields"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "payload", "location.file", "location.line",
                                            "location.column", "thread"}));
  EXPECT_EQ(event["fields"]["message"], "tessel panic");
  EXPECT_TRUE(event["fields"]["location.line"].is_number());
}

TEST_F(PanicHook, ThreadNamesAndNonTextPayloads) {
  EXPECT_EXIT(crash_in_child(logs(), logs(), "0",
                             [] {
                               // The thread names itself before it throws. An int has no `what()`
                               // text, so the report carries a placeholder.
                               std::thread([] {
                                 ::pthread_setname_np(::pthread_self(), "worker-7");
                                 uncaught(throw_number);
                               }).join();
                             }),
              testing::KilledBySignal(SIGABRT), "tessel panic");
  EXPECT_EQ(crash_file(logs()),
            "payload: (non-string payload)\nfile: <unknown>\nline: 0\ncol: 0\nthread: worker-7\n");

  // A second folder is needed because the first one already holds a report, and `crash_file`
  // returns the first match. On Linux a new thread starts with its creator's name, yet the report
  // must say `<unnamed>`.
  testkit::TempDir other;
  EXPECT_EXIT(crash_in_child(other.path(), other.path(), "0",
                             [] { std::thread([] { uncaught(throw_boom); }).join(); }),
              testing::KilledBySignal(SIGABRT), "thread=<unnamed>");
  EXPECT_NE(crash_file(other.path()).find("thread: <unnamed>\n"), std::string::npos);
}

TEST_F(PanicHook, FatalSignalIsReportedFromTheHandlerWithABacktrace) {
  EXPECT_EXIT(crash_in_child(logs(), logs(), "full", segfault), testing::KilledBySignal(SIGSEGV),
              "tessel panic payload=fatal signal SIGSEGV at address 0x0 .* thread=main backtrace=");
  // Frames differ from run to run, so `rfind` from position 0 checks just the start of the text.
  const std::string text = crash_file(logs());
  EXPECT_EQ(
      text.rfind(
          "payload: fatal signal SIGSEGV at address 0x0\nfile: <unknown>\nline: 0\ncol: 0\nthread: main\n",
          0),
      0u)
      << text;
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 6) << "frames follow the five lines";

  const auto event = last_log_line(logs());
  EXPECT_EQ(event["fields"]["payload"], "fatal signal SIGSEGV at address 0x0");
  // Must stop the test on failure: reading an absent key from a const JSON object is undefined.
  ASSERT_TRUE(event["fields"].contains("backtrace"));
  EXPECT_FALSE(event["fields"]["backtrace"].get<std::string>().empty());
}

TEST_F(PanicHook, UnwritableCrashFolderStillLogsAndLaterInstallsChangeNothing) {
  // `missing` is never created, so no report can be written there, but the event must still reach
  // the log and the process must still die of SIGABRT.
  EXPECT_EXIT(crash_in_child(logs(), logs() / "missing", "0", [] { ::raise(SIGABRT); }),
              testing::KilledBySignal(SIGABRT), "tessel panic payload=fatal signal SIGABRT");
  EXPECT_EQ(crash_file(logs()), "(no crash file)");
  EXPECT_EQ(last_log_line(logs())["fields"]["payload"], "fatal signal SIGABRT");

  testkit::TempDir second;
  // The first part left no report in `logs()`, so the folder can be used again. A report there and
  // none in `second` shows that the first install wins.
  EXPECT_EXIT(crash_in_child(logs(), logs(), "0",
                             [&] {
                               tessel::panic_hook::install(second.path());
                               uncaught(throw_boom);
                             }),
              testing::KilledBySignal(SIGABRT), "tessel panic");
  EXPECT_NE(crash_file(logs()), "(no crash file)");
  EXPECT_EQ(crash_file(second.path()), "(no crash file)");
}

TEST(PanicHookSettings, BacktraceVariable) {
  // Null is what `getenv` gives for a variable that isn't set.
  EXPECT_FALSE(tessel::panic_hook::backtrace_enabled(nullptr));
  EXPECT_FALSE(tessel::panic_hook::backtrace_enabled("0"));
  EXPECT_TRUE(tessel::panic_hook::backtrace_enabled("full"));
  EXPECT_TRUE(tessel::panic_hook::backtrace_enabled("1"));
}

}  // namespace
