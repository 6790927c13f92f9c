/*
 * Checks the standing instructions file in the document root. Remember appends a dated list item,
 * writing the header first when the file is new, and enters the file name in the index
 * configuration's exclude_globs, restarting a helper when that list changes. Reading gives back
 * the trimmed text, cut to its newest 4000 characters. The last test covers how the root is worked
 * out from the app configuration.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "halyard/base/engine_config/engine_toml.h"
#include "halyard/tools/notes/agent_files.h"
#include "halyard/base/settings/app_files.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte. Its closing line feed lets the first item start on a line of its own.
constexpr const char* kHeader =
    "# Agent Instructions\n\nStanding directions for Bramble, the assistant that lives on this computer. It reads this "
    "file at the start of every conversation. Edit or delete lines freely — this file is yours.\n";

class InstructionsTest : public ::testing::Test {
 protected:
  // Declared first because files and file below are both initialised from its path.
  testkit::HalyardHome home;
  testkit::FakeHelperControl helpers;
  AgentFiles files{home.path() / "Documents"};
  fs::path file = home.path() / "Documents" / "Agent Instructions.md";
  // Read once per test, so the date that remember writes and the one today() expects come from the
  // same instant, even if midnight passes in between.
  Clock::WallTime now = std::chrono::system_clock::now();

  // Uses local time, as the dates in the file do; the ten characters and the terminator fit the
  // buffer of 16.
  std::string today() const {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
  }
  // Reads the configuration from disk on each call, so it shows what remember really wrote.
  std::vector<std::string> globs() const {
    return EngineTOML::stringArray(home.paths().quarryConfig, "source", "exclude_globs");
  }
};

TEST_F(InstructionsTest, RememberStartsTheFileAndKeepsItOutOfTheIndexOnce) {
  fs::create_directories(file.parent_path());
  // The write helper takes a path relative to the home folder, hence the conversion. Two globs are
  // there beforehand to show that existing entries survive in their order.
  home.write(home.paths().quarryConfig.lexically_relative(home.path()).string(),
             "[source]\nexclude_globs = [\"*.tmp\", \"Private/**\"]\n");
  auto first = files.remember("Prefers metric units", now, home.paths(), helpers);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, file);
  std::string item1 = "- Prefers metric units *(added " + today() + ")*\n";
  EXPECT_EQ(testkit::read_file(file), kHeader + item1);
  EXPECT_EQ(globs(), (std::vector<std::string>{"*.tmp", "Private/**", "Agent Instructions.md"}));
  EXPECT_EQ(helpers.restarts, std::vector<std::string>{"icloud"});

  // The second item is trimmed and gets no second header. The name is already excluded, so the
  // list stays at three entries and the restart count at one.
  ASSERT_TRUE(files.remember("  Call me Sam\n", now, home.paths(), helpers).ok());
  EXPECT_EQ(testkit::read_file(file), kHeader + item1 + "- Call me Sam *(added " + today() + ")*\n");
  EXPECT_EQ(helpers.restarts.size(), 1u);
  EXPECT_EQ(globs().size(), 3u);
}

TEST_F(InstructionsTest, RememberRefusesWhatItCannotKeep) {
  const struct {
    // Two refusals: no root at all, and text that is empty once trimmed. Both are config errors
    // and neither creates the file.
    std::optional<fs::path> root;
    const char* text;
    const char* message;
  } cases[] = {{std::nullopt, "x", "no document root configured"},
               {home.path() / "Documents", " \n ", "nothing to remember"}};
  for (const auto& c : cases) {
    auto result = AgentFiles(c.root).remember(c.text, now, home.paths(), helpers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().kind, AgentError::Kind::config);
  }
  EXPECT_FALSE(fs::exists(file));

  // A file that is not UTF-8 is the user's: it stays byte for byte.
  const std::string latin1 = "- caf\xE9\n";
  home.write("Documents/Agent Instructions.md", latin1);
  auto refused = files.remember("x", now, home.paths(), helpers);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("is not UTF-8 text"), std::string::npos);
  EXPECT_EQ(testkit::read_file(file), latin1);
  // The fake is shared by all three refusals above, so this shows that none of them restarted
  // anything.
  EXPECT_TRUE(helpers.restarts.empty());

  // A file edited to end without a line feed gets one before the new item.
  home.write("Documents/Agent Instructions.md", "my own words");
  ASSERT_TRUE(files.remember("tea", now, home.paths(), helpers).ok());
  // A file that already has text gets no header, only the missing line feed and the item.
  EXPECT_EQ(testkit::read_file(file), "my own words\n- tea *(added " + today() + ")*\n");
}

TEST_F(InstructionsTest, ReadingKeepsTheNewestLines) {
  EXPECT_FALSE(files.readInstructions());
  home.write("Documents/Agent Instructions.md", "\n \n\t\n");
  // A file of nothing but white space counts as no instructions, just like a missing one.
  EXPECT_FALSE(files.readInstructions());

  // With the é this makes exactly 4000 characters but 4001 bytes. It comes back whole, so the
  // limit counts characters, and the leading line feed is trimmed off first.
  std::string exact(3999, 'a');
  home.write("Documents/Agent Instructions.md", "\n" + exact + "é\n");
  EXPECT_EQ(files.readInstructions(), exact + "é");

  std::string older(500, 'o');
  std::string newer;
  // An e and its combining accent count as one character, so the 2000 plain and 2000 accented
  // letters just fill the limit and the cut cannot split a pair.
  for (int i = 0; i < 4000; ++i) newer += (i % 2 ? "e\xCC\x81" : "b");  // 4000 characters, 6000 bytes
  home.write("Documents/Agent Instructions.md", older + newer + "\n");
  // All 500 older characters go, and the ellipsis marking the cut comes on top of the 4000 kept.
  EXPECT_EQ(files.readInstructions(), "…" + newer);
  EXPECT_FALSE(AgentFiles(std::nullopt).readInstructions());
}

TEST_F(InstructionsTest, TheDocumentRootComesFromTheConfiguration) {
  AppConfig config;
  EXPECT_FALSE(AgentFiles::documentRoot(config, home.paths()));
  // An empty setting means the same as an unset one: no root.
  config.documentRoot = "";
  EXPECT_FALSE(AgentFiles::documentRoot(config, home.paths()));
  // A leading "~" stands for the home folder of the given paths, here the test's temporary one.
  config.documentRoot = "~/Notes root";
  EXPECT_EQ(AgentFiles::documentRoot(config, home.paths()), home.path() / "Notes root");
  EXPECT_EQ(AgentFiles(config, home.paths()).instructionsURL(), home.path() / "Notes root" / "Agent Instructions.md");
}

}  // namespace
}  // namespace halyard
