/*
 * Checks how serve profiles are read from TOML, looked up by name and reported when something is
 * wrong. Most tests parse text held in memory through `parse`, while the last one goes through
 * `load_from` with real paths. Errors are compared as a chain whose first entry names the file and
 * whose second gives the cause, or as the full report a user would see.
 */
#include "tessel/cli/commands/profile.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace {

using tessel::commands::ProfilesFile;

// The path is just a label here, as the text comes from memory; the lookup errors further down
// quote it.
ProfilesFile parse(const std::string& text) {
  auto parsed = ProfilesFile::parse(text, "/home/u/.tessel/profiles.toml");
  if (!parsed.ok()) ADD_FAILURE() << parsed.error().report();
  return std::move(parsed).value();
}

TEST(Profiles, ReadsEveryKeyAndIgnoresWhatItDoesNotKnow) {
  const ProfilesFile file = parse(R"(
title = "top-level keys are ignored"
[other]
x = 1

[profile.b]
model = "/models/qwen"
registry = "/r.json"
port = 9000
host = "0.0.0.0"
device = "cpu"
kv_quant = "k8v4"
max_ctx = 16384
idle_timeout_secs = 600
prompt_cache_slots = 2
draft_model = "/models/draft"
max_tokens_cap = 4096
max_timeout_secs = 30
max_loaded_models = 2
max_queue_depth = 8
default_temperature = 1
colour = "blue"

[profile.a]
port = 9001
)");
  ASSERT_EQ(file.profiles.size(), 2u);
  // `b` stands first in the text, so finding `a` at the front shows that file order isn't kept.
  EXPECT_EQ(file.profiles.begin()->first, "a") << "names come out sorted";
  const auto& b = file.profiles.at("b");
  EXPECT_EQ(b.model, "/models/qwen");
  EXPECT_EQ(b.registry, "/r.json");
  EXPECT_EQ(b.port, 9000);
  EXPECT_EQ(b.host, "0.0.0.0");
  EXPECT_EQ(b.device, "cpu");
  EXPECT_EQ(b.kv_quant, "k8v4");
  EXPECT_EQ(b.max_ctx, 16384u);
  EXPECT_EQ(b.idle_timeout_secs, 600u);
  EXPECT_EQ(b.prompt_cache_slots, 2u);
  EXPECT_EQ(b.draft_model, "/models/draft");
  EXPECT_EQ(b.max_tokens_cap, 4096u);
  EXPECT_EQ(b.max_timeout_secs, 30u);
  EXPECT_EQ(b.max_loaded_models, 2u);
  EXPECT_EQ(b.max_queue_depth, 8u);
  // The file has the integer `1`, which is accepted for a float field. The reverse leniency
  // doesn't exist: `host = 1` is refused in the next test.
  EXPECT_EQ(b.default_temperature, 1.0f);
  const auto& a = file.profiles.at("a");
  EXPECT_EQ(a.port, 9001);
  // A key that is left out stays unset instead of taking a default, so a caller can tell the two
  // apart.
  EXPECT_FALSE(a.model || a.host || a.max_ctx || a.default_temperature);
}

TEST(Profiles, WrongTypesAndRangesFailTheWholeFile) {
  struct Case {
    const char* text;
    const char* cause;  // a part of the TOML reader's message
  };
  const Case cases[] = {
      {"[profile.x]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"[profile.x]\nport = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[profile.x]\nmax_ctx = \"8192\"\n", "invalid type: string \"8192\", expected u32"},
      {"[profile.x]\ndefault_temperature = \"hot\"\n", "invalid type: string \"hot\", expected f32"},
      {"[profile.x]\nhost = 1\n", "invalid type: integer `1`, expected a string"},
      {"[profile]\nx = 5\n", "invalid type: integer `5`, expected struct ServeProfile"},
      {"[profile.x]\nport = 1\nport = 2\n", "line 3"},
      {"[profile.x\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto parsed = ProfilesFile::parse(c.text, "profiles.toml");
    // Ends the test on failure, because a successful result has no error to read below.
    ASSERT_FALSE(parsed.ok()) << c.text;
    ASSERT_EQ(parsed.error().chain().size(), 2u);
    EXPECT_EQ(parsed.error().chain()[0], "parsing profiles.toml");
    EXPECT_NE(parsed.error().chain()[1].find(c.cause), std::string::npos) << parsed.error().chain()[1];
  }
}

TEST(Profiles, LookupIsExactAndNamesTheKnownProfiles) {
  // `[profile.big]` has no keys but still counts as a profile, and it is listed before `small`
  // although it is written after it.
  const ProfilesFile file = parse("[profile.small]\nport = 9000\n[profile.big]\n");
  EXPECT_EQ((*file.get("small").value()).port, 9000);
  auto miss = file.get("Small");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(
      miss.error().report(),
      "Error: profile 'Small' not found in /home/u/.tessel/profiles.toml; known profiles: [big, small]\n");

  const ProfilesFile comments = parse("# nothing here yet\n");
  EXPECT_EQ(comments.get("x").error().chain()[0],
            "profile 'x' not found in /home/u/.tessel/profiles.toml; known profiles: []");
}

TEST(Profiles, MissingFileIsEmptyAndUnreadableFileIsAnError) {
  testkit::TempDir dir;
  // A missing file is a normal state and gives no profiles; the failures below are for paths that
  // exist but can't be used.
  auto missing = ProfilesFile::load_from(dir / "profiles.toml");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->profiles.empty());

  // A folder in the file's place makes the read fail for any user, whereas removing read
  // permission wouldn't stop root.
  std::filesystem::create_directory(dir / "folder.toml");
  auto folder = ProfilesFile::load_from(dir / "folder.toml");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().report(),
            "Error: reading " + (dir / "folder.toml").string() + "\n\nCaused by:\n    Is a directory\n");

  // In UTF-8 the byte `\xe9` opens a three-byte sequence, and the `]` after it can't continue one,
  // so the text is refused before TOML is considered.
  const auto latin1 = dir.write("latin1.toml", "[profile.caf\xe9]\n");
  auto bad = ProfilesFile::load_from(latin1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain()[1], "stream did not contain valid UTF-8");
}

}  // namespace
