// The built app run as a user would start it, over a temporary home on the offscreen platform:
// which diagnostics its switches run, and what they log.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testkit/child_process.h"
#include "testkit/ports.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kApp = HALYARD_APP;
constexpr std::string_view kSelftest = " halyard.selftest: ";

class AppRun {
 public:
  explicit AppRun(const testkit::TempDir& home, std::vector<std::string> args)
      : home_(home),
        app_(kApp, args,
             {"HOME=" + home.path().string(), "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
              "QT_QPA_PLATFORM=offscreen", "QUARRY_NO_SYSTEMCTL=1", "DBUS_SESSION_BUS_ADDRESS=disabled:"},
             home.path() / "app-output.log") {}

  // The self-test lines logged so far, without their time stamp and category.
  Lines selftestLines() const {
    Lines lines;
    std::istringstream log(testkit::read_file(home_.path() / ".local/share/vellmar/logs/halyard.log"));
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find(kSelftest);
      if (at != std::string::npos) lines.push_back(line.substr(at + kSelftest.size()));
    }
    return lines;
  }

  // Waits until `count` self-test lines are there (or the app ended), at most `limit`.
  Lines waitForLines(size_t count, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (selftestLines().size() >= count || exited()) break;
      std::this_thread::sleep_for(50ms);
    }
    return selftestLines();
  }

  // Waits for the app to end by itself.
  std::optional<int> waitForExit(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !exited()) std::this_thread::sleep_for(50ms);
    return exited();
  }

  std::optional<int> exited() { return app_.exited(); }
  pid_t pid() const { return app_.pid(); }
  std::string output() const { return app_.log(); }

 private:
  const testkit::TempDir& home_;
  testkit::ChildProcess app_;
};

class AppBinaryTest : public ::testing::Test {
 protected:
  AppBinaryTest() {
    // No model server answers where the app looks, and quarry's service has a port of its own
    // named in its serve unit, so runs beside other tests never meet.
    home.write(".local/share/vellmar/config.json",
               R"({"inferenceURL":"http://127.0.0.1:)" + std::to_string(testkit::closed_port()) +
                   R"(/v1","model":"test-model","documentRoot":")" + (home.path() / "Documents").string() + R"("})");
    home.write("Documents/readme.txt", "Nothing to see.\n");
  }
  testkit::TempDir home{"bramble-app"};
};

TEST_F(AppBinaryTest, ThePhoneLinkDiagnosticLogsEachStateAndExits) {
  AppRun run(home, {"--selftest-phonelink"});
  ASSERT_EQ(run.waitForExit(), 0) << run.output();
  const Lines lines = run.selftestLines();
  Lines link;
  for (const auto& line : lines) {
    if (line.starts_with("LINKTEST ")) link.push_back(line);
  }
  EXPECT_EQ(link, (Lines{"LINKTEST launch state=unpaired phone=-",
                         "LINKTEST authenticated state=unpaired phone=Selftest iPhone",
                         "LINKTEST asked state=unpaired phone=Selftest iPhone",
                         "LINKTEST firstToken state=unpaired phone=Selftest iPhone",
                         "LINKTEST answered state=unpaired phone=Selftest iPhone",
                         "LINKTEST hungUp state=unpaired phone=Selftest iPhone"}))
      << run.output();
}

TEST_F(AppBinaryTest, ThePunchDiagnosticWithoutARendezvousReportsNoAccountAndExits) {
  AppRun run(home, {"--selftest-phonelink", "--selftest-punch"});
  ASSERT_EQ(run.waitForExit(), 0) << run.output();
  Lines punch;
  for (const auto& line : run.selftestLines()) {
    if (line.starts_with("PUNCHTEST ") || line.starts_with("LINKTEST ")) punch.push_back(line);
  }
  ASSERT_EQ(punch.size(), 3u) << run.output();
  EXPECT_EQ(punch[0], "PUNCHTEST rendezvous account status=3");
  EXPECT_TRUE(punch[1].starts_with("PUNCHTEST mac fetch failed: ")) << punch[1];
  EXPECT_TRUE(punch[2].starts_with("PUNCHTEST phone fetch failed: ")) << punch[2];
}

TEST_F(AppBinaryTest, OnlyTheFirstTestInOrderRunsAndTheAppKeepsRunning) {
  struct Case {
    std::vector<std::string> args;
    Lines after;  // the lines after the task-running line
  };
  const std::vector<Case> cases{
      {{"--selftest-x"}, {}},
      {{"--selftest-x", "--SELFTEST-NOTES"}, {}},  // switch names are case-sensitive
      {{"--selftest"}, {}},
      {{"--selftest-memory", "--selftest-notes"}, {"NOTETEST pass saved rich text"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir caseHome{"bramble-app"};
    caseHome.write(".local/share/vellmar/config.json",
                   R"({"inferenceURL":"http://127.0.0.1:)" + std::to_string(testkit::closed_port()) +
                       R"(/v1","model":"test-model"})");
    AppRun run(caseHome, c.args);
    Lines lines = run.waitForLines(1 + c.after.size());
    ASSERT_FALSE(lines.empty()) << run.output();
    std::string expected = "SELFTEST task running, args=" + std::string(kApp);
    for (const auto& arg : c.args) expected += " " + arg;
    EXPECT_EQ(lines[0], expected);
    std::this_thread::sleep_for(300ms);  // nothing else follows
    lines = run.selftestLines();
    lines.erase(lines.begin());
    if (c.after.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.after[0]);
    }
    EXPECT_FALSE(run.exited()) << ::testing::PrintToString(c.args);
  }
}

TEST_F(AppBinaryTest, ACleanNotesRunPassesAllChecksAndLeavesNoFolder) {
  AppRun run(home, {"--selftest-notes"});
  const Lines lines = run.waitForLines(20);
  ASSERT_EQ(lines.size(), 20u) << run.output();
  size_t passes = 0;
  for (const auto& line : lines) passes += line.starts_with("NOTETEST pass ") ? 1 : 0;
  EXPECT_EQ(passes, 18u);
  EXPECT_EQ(lines.back(), "NOTETEST done failures=0");
  // The app's temporary root, named after its process, goes right after the done line.
  const fs::path root = fs::temp_directory_path() / ("bramble-notes-selftest-" + std::to_string(run.pid()));
  for (int i = 0; i < 100 && fs::exists(root); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
