/*
 * Runs the notes and memory self-tests on temporary folders and compares what they log with what
 * is expected. The notes tests can swap the self-test's `sync` function before `run()`, either to
 * spoil one result or to look at the disk while the run's folder still exists. The memory tests
 * keep the document root inside a temporary home and check that the instructions file ends up as
 * it began.
 */
#include "halyard/app/selftest/notes_self_tests.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The log is compared as a whole list, so both the wording and the order here must match what the
// self-test prints.
const Lines kChecks{"saved rich text",       "saved twin",           "twin hidden",
                    "rich text is rtf",      "cites the twin",       "shows the rich text",
                    "colliding title refused", "resolves by twin name", "update rewrote the twin",
                    "update left the pair in step", "user edit reported", "twin caught up",
                    "edit settled",          "orphan reported",      "orphan removed",
                    "legacy note rendered",  "legacy twin hidden",   "legacy settled"};

// An empty `failing` matches no check, so all 18 lines say pass and the total is 0. With "legacy
// twin hidden" the 17th line says FAIL and the closing line, the 19th, says failures=1. A name
// missing from `kChecks` would give no FAIL line yet still count one failure.
Lines expectedLines(const std::string& failing) {
  Lines lines;
  for (const auto& check : kChecks) lines.push_back("NOTETEST " + std::string(check == failing ? "FAIL " : "pass ") + check);
  lines.push_back("NOTETEST done failures=" + std::string(failing.empty() ? "0" : "1"));
  return lines;
}

class NotesSelfTestTest : public ::testing::Test {
 protected:
  // The suffix is the number given to `test` below; the two must change together.
  fs::path root() const { return tmp.path() / "bramble-notes-selftest-4242"; }
  testkit::TempDir tmp;
  NotesSelfTest test{tmp.path(), 4242};
  testkit::HalyardLogCapture log;
  std::vector<unsigned> modes;
};

TEST_F(NotesSelfTestTest, ACleanRunPassesEveryCheckAndLeavesNothing) {
  test.run();
  EXPECT_EQ(log.lines(LogCategory::selftest), expectedLines(""));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(NotesSelfTestTest, ASyncThatDoesNotHideOldNotesFailsOnlyThatCheck) {
  // The sync as it would be without its hidden-flag step: old visible notes stay visible.
  test.sync = [](const AgentFiles& files) {
    // The real sync runs first and its result is returned untouched, so only the `.hidden` list
    // differs from a normal run.
    auto reported = files.syncNotes();
    const auto folder = files.notesFolder(false);
    // Until Old.md exists nothing is rewritten, which keeps the earlier twin checks passing.
    if (folder.ok() && fs::exists(folder.value() / "Old.md")) {
      const auto list = common::read_whole_file(folder.value() / ".hidden");
      std::string kept;
      if (list.ok()) {
        std::istringstream lines(list.value());
        for (std::string line; std::getline(lines, line);) {
          if (line != "Old.md") kept += line + "\n";
        }
      }
      (void)common::write_file_atomic(folder.value() / ".hidden", kept);
    }
    return reported;
  };
  test.run();
  EXPECT_EQ(log.lines(LogCategory::selftest), expectedLines("legacy twin hidden"));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(NotesSelfTestTest, AFolderAlreadyUnderItsNameIsNeitherUsedNorRemoved) {
  fs::create_directory(root());
  const auto planted = tmp.write("bramble-notes-selftest-4242/keep.txt", "someone else's");
  test.run();
  const Lines lines = log.lines(LogCategory::selftest);
  // The run must stop after the error: one line for it, one for the total, and no check lines. An
  // assertion, as the next lines index the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("NOTETEST threw: " + root().string())) << lines[0];
  EXPECT_EQ(lines[1], "NOTETEST done failures=1");
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(root() / "Bramble Notes"));
}

TEST_F(NotesSelfTestTest, TheRootIsOwnerOnly) {
  test.sync = [this](const AgentFiles& files) {
    struct stat info {};
    // Looked at during a sync, because the folder is gone once `run()` returns. The mask leaves
    // the permission bits without the file type.
    if (::stat(root().c_str(), &info) == 0) modes.push_back(info.st_mode & 0777);
    return files.syncNotes();
  };
  test.run();
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.front(), 0700u);
}

class MemorySelfTestTest : public ::testing::Test {
 protected:
  MemorySelfTestTest() { config.documentRoot = (home.path() / "Documents").string(); }

  void run() { MemorySelfTest{home.paths(), helpers, clock, config}.run(); }

  testkit::HalyardHome home;
  testkit::FakeHelperControl helpers;
  testkit::FakeClock clock;
  AppConfig config;
  testkit::HalyardLogCapture log;
};

TEST_F(MemorySelfTestTest, ReportsAndPutsTheInstructionsBackAsTheyWere) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no instructions file
  };
  // The second text ends in a dash, a space and a newline, so a restore that trimmed the file
  // would show.
  for (const Case& c : {Case{"no instructions yet", std::nullopt},
                        Case{"earlier instructions", std::string("- Always answer in French.\n\xE2\x80\x94 \n")}}) {
    const fs::path instructions = home.path() / "Documents" / "Agent Instructions.md";
    fs::create_directories(instructions.parent_path());
    fs::remove(instructions);
    if (c.before) home.write("Documents/Agent Instructions.md", *c.before);
    testkit::HalyardLogCapture caseLog;
    run();
    const Lines lines = caseLog.lines(LogCategory::selftest);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Only the start is compared, so the value after `excluded=` is left open.
    EXPECT_TRUE(lines[0].starts_with(
        "MEMTEST note=Bramble Notes/Selftest- Note-With-Bad Chars.md exists=true twinHidden=true remembered=true "
        "excluded="))
        << lines[0];
    EXPECT_FALSE(fs::exists(home.path() / "Documents/Bramble Notes/Selftest- Note-With-Bad Chars.rtf")) << c.name;
    EXPECT_FALSE(fs::exists(home.path() / "Documents/Bramble Notes/Selftest- Note-With-Bad Chars.md")) << c.name;
    if (c.before) {
      EXPECT_EQ(testkit::read_file(instructions), *c.before) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(instructions)) << c.name;
    }
  }
}

TEST_F(MemorySelfTestTest, WithoutADocumentRootItFailsAtOnce) {
  config.documentRoot.reset();
  run();
  EXPECT_EQ(log.lines(LogCategory::selftest), (Lines{"MEMTEST failed: no document root configured"}));
}

}  // namespace
}  // namespace halyard
