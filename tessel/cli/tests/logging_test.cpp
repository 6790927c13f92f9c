/*
 * Tests start-up logging in pieces: the filter that picks events, the JSON and console line
 * formats, the trimming of old run files and the queued writer. The last tests run init_tracing,
 * where filter, format and file come together. Rotation works on real files with chosen sizes and
 * modified times, and the writer is stalled with a FIFO so that a full queue can be produced on
 * demand. Because tracing can be set up only once per process, the runs that succeed happen in
 * child processes and the parent reads the file they leave behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tessel/cli/startup/log_filter.h"
#include "tessel/cli/startup/log_format.h"
#include "tessel/cli/startup/log_rotation.h"
#include "tessel/cli/startup/log_writer.h"
#include "tessel/cli/startup/tracing.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;
using tessel::startup::LogFilter;

TEST(LogFilter, PresetsDirectivesAndFallbacks) {
  using tessel::cli::LogLevel;
  struct Case {
    // No value means the variable is unset and the preset applies; an empty string means it is set
    // and lets nothing through.
    std::optional<std::string> variable;
    // Inside this test LogLevel is the command-line preset type and hides the file-wide alias,
    // which is why event levels are written as common::LogLevel.
    LogLevel preset;
    common::LogLevel level;
    const char* target;
    bool enabled;
  };
  // One bad directive discards the whole variable: "info,tessel=loud" falls back to the Debug
  // preset, so a debug event passes that the valid "info" part would have blocked. A variable with
  // only a target, such as "tessel=trace", leaves other targets switched off.
  const Case cases[] = {
      // The presets raise every module, not only tessel's own.
      {std::nullopt, LogLevel::Info, common::LogLevel::Info, "tessel::startup", true},
      {std::nullopt, LogLevel::Info, common::LogLevel::Debug, "tessel::startup", false},
      {std::nullopt, LogLevel::Debug, common::LogLevel::Debug, "httplib", true},
      {std::nullopt, LogLevel::Debug, common::LogLevel::Trace, "tessel", false},
      {std::nullopt, LogLevel::Verbose, common::LogLevel::Trace, "anything", true},
      // The variable decides when it parses; the longest matching target wins.
      {"warn,tessel::commands=debug", LogLevel::Info, common::LogLevel::Debug, "tessel::commands::parse",
       true},
      {"warn,tessel::commands=debug", LogLevel::Info, common::LogLevel::Info, "tessel::startup", false},
      {"info,tessel_server=off", LogLevel::Info, common::LogLevel::Error, "tessel_server::claim", false},
      {"tessel=trace", LogLevel::Info, common::LogLevel::Info, "quarry", false},
      // Set but empty: nothing passes.
      {"", LogLevel::Verbose, common::LogLevel::Error, "tessel", false},
      // Malformed: the preset applies.
      {"info,tessel=loud", LogLevel::Debug, common::LogLevel::Debug, "tessel", true},
      {"=info", LogLevel::Info, common::LogLevel::Info, "tessel", true},
      {"\xff", LogLevel::Info, common::LogLevel::Info, "tessel", true},
  };
  for (const auto& c : cases) {
    const LogFilter filter = LogFilter::choose(c.variable, c.preset);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << c.variable.value_or("(unset)") << " " << common::log_level_name(c.level) << " " << c.target;
  }
  EXPECT_EQ(LogFilter::preset(LogLevel::Verbose).max_level(), common::LogLevel::Trace);
  // With everything off there is no highest level to report, so the result is empty instead of
  // Error.
  EXPECT_EQ(LogFilter::choose(std::string("off"), LogLevel::Info).max_level(), std::nullopt);
}

TEST(LogFormat, JsonLineKeysTypesAndOrder) {
  // Covers each kind of field: number and boolean values appear bare in the JSON, while the text
  // "7" keeps its quotes. The float must print as 17.179869, without the extra digits it would
  // gain as a double.
  common::LogEvent event{LogLevel::Warn,
                         "tessel::panic_hook",
                         "say \"hi\"\n",
                         {{"path", "/tmp/x"},
                          LogField::number("location.line", uint32_t{42}),
                          LogField::number("vram_gb", 17.179869f),
                          LogField::boolean("requested", false),
                          {"count_as_text", "7"}}};
  // Microseconds since the epoch; the last six digits, 123456, must all survive as the fraction of
  // the timestamp.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  const std::string line = tessel::startup::json_log_line(event, when);
  EXPECT_EQ(
      line,
      "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"say "
      "\\\"hi\\\"\\n\",\"path\":\"/tmp/x\",\"location.line\":42,\"vram_gb\":17.179869,\"requested\":false,"
      "\"count_as_text\":\"7\"},\"target\":\"tessel::panic_hook\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(line));

  // The console form keeps the message's line break as it is, so one event can span two lines,
  // whereas the JSON form escapes it and stays on one. The level is padded to five characters,
  // hence two spaces before WARN.
  const std::string plain = tessel::startup::console_log_line(event, when, false);
  EXPECT_EQ(plain,
            "2023-11-14T22:13:20.123456Z  WARN tessel::panic_hook: say \"hi\"\n path=/tmp/x location.line=42 "
            "vram_gb=17.179869 requested=false count_as_text=7\n");
  const std::string coloured = tessel::startup::console_log_line(event, when, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// A logs folder with files of given sizes (in 1/10 of the cap unit) and modified times.
struct LogsFolder {
  testkit::TempDir dir;

  // `bytes` is the exact file size and `mtime` is in seconds since the epoch; callers scale sizes
  // from kUnit themselves.
  fs::path add(const std::string& name, uint64_t bytes, int64_t mtime) {
    const fs::path path = dir / name;
    std::ofstream(path) << std::string(bytes, 'x');
    // The times are set after the temporary stream has closed, because writing the contents would
    // set the modified time to now. The second entry is the modified time, the first the access
    // time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
};

constexpr uint64_t kUnit = tessel::startup::kLogCapUnitBytes;

TEST(LogRotation, DeletesOldestUntilTheRestFit) {
  LogsFolder logs;
  const auto a = logs.add("a.jsonl", kUnit * 6 / 10, 100);
  const auto b = logs.add("b.jsonl", kUnit * 6 / 10, 200);
  const auto c = logs.add("c.jsonl", kUnit * 6 / 10, 300);
  // Three files of 0.6 units make 1.8 against a cap of 1. Without a the rest is 1.2, still too
  // much; without b it is 0.6, which fits, so c stays.
  const auto outcome = tessel::startup::rotate_logs(logs.dir.path(), 1);
  ASSERT_EQ(outcome.dropped.size(), 2u);
  EXPECT_EQ(outcome.dropped[0].path, a);
  EXPECT_EQ(outcome.dropped[1].path, b);
  EXPECT_EQ(outcome.dropped[0].size, kUnit * 6 / 10);
  EXPECT_TRUE(fs::exists(c));
}

TEST(LogRotation, OnlyRegularJsonlFilesCountAndNothingWithinTheCapGoes) {
  LogsFolder logs;
  // Each of these would exceed the cap alone if it counted.
  const std::vector<fs::path> kept = {
      logs.add("old.JSONL", 2 * kUnit, 1),
      logs.add("old.jsonl.gz", 2 * kUnit, 1),
      logs.add(".jsonl", 2 * kUnit, 1),
      logs.add("panic-12.txt", 2 * kUnit, 1),
  };
  // A folder and a symbolic link with the right extension must not count either. The link points
  // to a file of two units, so following it would push the total over the cap.
  fs::create_directory(logs.dir / "folder.jsonl");
  fs::create_symlink(logs.dir / "old.JSONL", logs.dir / "link.jsonl");
  const auto exact = logs.add("exact.jsonl", kUnit, 5);

  EXPECT_TRUE(tessel::startup::rotate_logs(logs.dir.path(), 1).dropped.empty())
      << "a total equal to the cap stays";
  // One byte takes the total over the cap. This file is newer than exact.jsonl, so the older one
  // has to go.
  logs.add("more.jsonl", 1, 6);
  EXPECT_TRUE(tessel::startup::rotate_logs(logs.dir.path(), 0).dropped.empty()) << "cap 0 turns trimming off";
  // Multiplying this many units by the unit size would wrap around to a small cap and delete
  // files; log_cap_bytes stops at UINT64_MAX instead.
  EXPECT_TRUE(tessel::startup::rotate_logs(logs.dir.path(), UINT64_MAX).dropped.empty())
      << "the cap saturates";
  const auto outcome = tessel::startup::rotate_logs(logs.dir.path(), 1);
  ASSERT_EQ(outcome.dropped.size(), 1u);
  EXPECT_EQ(outcome.dropped[0].path, exact);
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(logs.dir / "link.jsonl"));
  EXPECT_TRUE(fs::is_directory(logs.dir / "folder.jsonl"));
  EXPECT_EQ(tessel::startup::log_cap_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_TRUE(tessel::startup::rotate_logs(logs.dir / "missing", 1).dropped.empty());
}

TEST(LogRotation, FailedDeletionMovesOnAndTiesGoInListingOrder) {
  LogsFolder logs;
  logs.add("x.jsonl", kUnit, 100);
  logs.add("y.jsonl", kUnit, 100);
  logs.add("z.jsonl", kUnit, 100);
  logs.add("newest.jsonl", kUnit, 900);
  // Directory order is unspecified, so the expected order is read from the folder instead of
  // assumed. Files with equal times must be tried in exactly this order.
  std::vector<fs::path> listing;
  for (const auto& entry : fs::directory_iterator(logs.dir.path()))
    if (entry.path().filename() != "newest.jsonl") listing.push_back(entry.path());

  // The first in listing order cannot be deleted: the next two go instead.
  std::vector<fs::path> tried;
  // Stands in for the real deletion, to record each attempt and make the first one fail.
  auto remove = [&](const fs::path& path) {
    tried.push_back(path);
    if (path == listing[0]) return std::make_error_code(std::errc::permission_denied);
    return tessel::startup::remove_file(path);
  };
  // Four units against a cap of 2 means two must go. The file that could not be deleted still
  // counts, so the next two are removed and the newest is not even tried.
  const auto outcome = tessel::startup::rotate_logs(logs.dir.path(), 2, remove);
  EXPECT_EQ(tried, listing);
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].path, listing[0]);
  ASSERT_EQ(outcome.dropped.size(), 2u);
  EXPECT_EQ(outcome.dropped[0].path, listing[1]);
  EXPECT_EQ(outcome.dropped[1].path, listing[2]);
  EXPECT_TRUE(fs::exists(logs.dir / "newest.jsonl"));
}

common::UniqueFd open_append(const fs::path& path) {
  return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

TEST(LogWriter, WritesInOrderDropsWhenFullAndDrainsOnStop) {
  testkit::TempDir dir;
  const auto path = dir / "run.jsonl";
  // A FIFO nobody reads keeps the writer stuck on its first line, so the queue fills.
  const auto fifo = dir / "stuck";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end comes first and is non-blocking: opening a FIFO for writing waits until a reader
  // exists, so the reverse order would hang the test.
  common::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  common::UniqueFd stuck_end(::open(fifo.c_str(), O_WRONLY));
  ASSERT_TRUE(reader && stuck_end);
  {
    ::signal(SIGPIPE, SIG_IGN);
    // 131072 bytes against the 65536 a Linux pipe holds by default, so the write blocks partway
    // through.
    std::string big(1 << 17, 'x');  // more than the pipe holds
    auto writer = tessel::startup::LogWriter::start(
        std::move(stuck_end), 3, {std::chrono::milliseconds(20), std::chrono::milliseconds(50)});
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.value()->push(big + "\n"));
    // If the big line were still queued it would take one of the three places, and only two of the
    // pushes below would be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // taken off the queue, blocked writing
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += writer.value()->push("line\n") ? 1 : 0;
    EXPECT_EQ(accepted, 3) << "the queue holds three lines; the rest are dropped";
    // Three lines are still waiting behind the blocked write, so the flush has to give up at its
    // time limit.
    EXPECT_FALSE(writer.value()->flush(std::chrono::milliseconds(20)));
    testing::internal::CaptureStdout();
    writer.value()->stop();  // no room to post the stop request: reported, nothing waits for long
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to send shutdown signal to logging worker. Error: Timeout(Shutdown)\n");
    // Closing the only reader makes the blocked write fail with EPIPE. SIGPIPE is ignored above,
    // since its default action would end the whole test process.
    reader.reset();  // the stuck write fails now, and the detached thread ends
  }

  auto writer = tessel::startup::LogWriter::start(open_append(path));
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.value()->push(std::to_string(i) + "\n"));
  // stop() must write out everything queued before it returns, because the file is read straight
  // afterwards. A later push is refused instead of being queued for nobody.
  writer.value()->stop();
  EXPECT_FALSE(writer.value()->push("late\n"));
  std::ifstream in(path);
  std::string line;
  int expected = 0;
  while (std::getline(in, line)) EXPECT_EQ(line, std::to_string(expected++));
  // The loop checks order but would pass on an empty or shortened file; the final count catches
  // lost lines.
  EXPECT_EQ(expected, 1000);
}

// init_tracing installs a process-wide subscriber, so each run happens in a child process.
[[noreturn]] void run_logging(const fs::path& logs, const std::string& run_id,
                              std::optional<std::string> filter, bool first) {
  // No subscriber is installed yet, so this event must not appear in the run file.
  common::log(LogLevel::Error, "tessel", "before logging started");
  {
    tessel::startup::TracingSetup setup{run_id, tessel::cli::LogLevel::Info, 100,
                                        logs,   std::move(filter),           false};
    auto guard = tessel::startup::init_tracing(setup);
    // Exit codes 3 and 4 tell the parent which step failed: the first set-up, or the second call
    // that should have been refused.
    if (!guard.ok()) std::_Exit(3);
    if (first) {
      common::log(LogLevel::Info, "tessel::noisy", "filtered out");
      common::log(LogLevel::Info, "tessel", "kept", {LogField::number("n", 1)});
      common::log(LogLevel::Debug, "tessel", "below the level");
      // Made while the first guard is still alive. It must fail with the expected prefix and leave
      // the first set-up working.
      auto second = tessel::startup::init_tracing(setup);
      if (second.ok() || second.error().message.rfind("tracing init: ", 0) != 0) std::_Exit(4);
    } else {
      common::log(LogLevel::Info, "tessel", "second run in the same second");
    }
  }  // the guard writes what is queued
  // _Exit runs no destructors, so the inner block has to end first; calling it inside the block
  // would lose the lines that the guard still has to write.
  std::_Exit(0);
}

TEST(InitTracing, RunFileGetsTheFilteredEventsAndASecondCallFails) {
  testkit::TempDir dir;
  const fs::path logs = dir / "logs";  // missing: created on open
  const std::string run_id = "20260101-000000-0.3.0";
  // The last argument is matched against the child's stderr, so this also checks that events reach
  // the console as well as the file.
  EXPECT_EXIT(run_logging(logs, run_id, "info,tessel::noisy=warn", true), testing::ExitedWithCode(0), "kept");
  // The same run id leads to the same file. With no filter given, the Info preset lets this event
  // through.
  EXPECT_EXIT(run_logging(logs, run_id, std::nullopt, false), testing::ExitedWithCode(0), "second run");
  std::ifstream in(logs / (run_id + ".jsonl"));
  std::vector<nlohmann::ordered_json> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << "the filtered, the early and the debug events are not there";
  EXPECT_EQ(lines[0]["fields"]["message"], "kept");
  EXPECT_EQ(lines[0]["fields"]["n"], 1);
  EXPECT_EQ(lines[0]["target"], "tessel");
  EXPECT_EQ(lines[1]["fields"]["message"], "second run in the same second") << "appended to the same file";
}

TEST(InitTracing, UnopenableLogFileStopsStartUp) {
  testkit::TempDir dir;
  // A regular file stands where the logs folder should be, so neither the folder nor a log file in
  // it can be created.
  const fs::path blocker = dir.write("logs", "a file where the folder should be");
  tessel::startup::TracingSetup setup{"run", tessel::cli::LogLevel::Info, 100, blocker, std::nullopt, false};
  auto guard = tessel::startup::init_tracing(setup);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().kind, tessel::startup::TracingError::Kind::OpenLogFile);
  // Only the start of the message is compared, since what follows can depend on the path and the
  // system's error text.
  EXPECT_EQ(guard.error().message.rfind("initializing rolling file appender failed: failed to create log", 0),
            0u)
      << guard.error().message;
}

}  // namespace
