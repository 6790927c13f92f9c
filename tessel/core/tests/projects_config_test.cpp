/*
 * Checks how projects.toml becomes budgets: global ones plus one entry per project name. Parsing
 * from text and loading from a path give the same result type, so both are held to the same
 * defaults. Failures split into two kinds, Read for a file whose contents can't be taken in and
 * Parse for bad syntax or a wrong type.
 */
#include "tessel/core/projects_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/temp_dir.h"

namespace tessel {
namespace {

TEST(ProjectsConfig, MissingBlankOrCommentOnlyFilesGiveDefaults) {
  testkit::TempDir dir;
  // The temp directory starts without the file, so load_from meets a missing path and must succeed
  // with unset budgets.
  for (auto result : {ProjectsConfig::load_from(dir / "projects.toml"), ProjectsConfig::parse("\n   \n\t\n"),
                      ProjectsConfig::parse("# budgets go here\n")}) {
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_FALSE(result->global.ssd_pool_gb);
    EXPECT_FALSE(result->global.ram_prompt_cache_gb);
    EXPECT_TRUE(result->project.empty());
  }
}

TEST(ProjectsConfig, ReadsBudgetsIntegersAsFloatsAndIgnoresUnknownKeys) {
  auto result = ProjectsConfig::parse(R"(
note = "top-level keys we do not know are ignored"
[global]
ssd_pool_gb = 200
ram_prompt_cache_gb = 12.5
ssd_pool_gib = 3

[project."client a"]
ssd_cap_gb = 12.5
colour = "blue"

[project.Beta]
ssd_cap_gb = -1
)");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->global.ssd_pool_gb, 200.0);
  EXPECT_EQ(result->global.ram_prompt_cache_gb, 12.5);
  ASSERT_NE(result->find_project("client a"), nullptr);
  EXPECT_EQ(result->find_project("client a")->ssd_cap_gb, 12.5);
  // A negative cap passes through unchanged: parsing checks the type and not the range.
  EXPECT_EQ(result->find_project("Beta")->ssd_cap_gb, -1.0);
  // Project names match by exact case, and an unknown name gives null.
  EXPECT_EQ(result->find_project("beta"), nullptr);

  auto unknown_only = ProjectsConfig::parse("[global]\nssd_pool_gib = 3\n");
  ASSERT_TRUE(unknown_only.ok());
  EXPECT_FALSE(unknown_only->global.ssd_pool_gb);
}

TEST(ProjectsConfig, WrongTypesAndSyntaxAreParseErrors) {
  struct Case {
    const char* text;
    const char* expected;  // a part of the display text
  };
  // In the first case the key, the equals sign and the two spaces take 13 characters, so the value
  // starts at column 14, and the four carets cover 10 with its quotes.
  const Case cases[] = {
      {"[project.a]\nssd_cap_gb = \"10\"\n",
       "projects.toml parse error: TOML parse error at line 2, column 14\n  |\n2 | ssd_cap_gb = \"10\"\n  |              ^^^^\n"
       "invalid type: string \"10\", expected f64"},
      {"global = 5\n", "invalid type: integer `5`, expected struct GlobalConfig"},
      {"[project]\nalpha = 1.5\n", "invalid type: floating point `1.5`, expected struct ProjectConfig"},
      {"project = [1]\n", "invalid type: sequence, expected a map"},
      {"[global\nssd_pool_gb = 1\n", "projects.toml parse error: TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto result = ProjectsConfig::parse(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().kind, ProjectsConfigError::Kind::Parse);
    EXPECT_NE(result.error().display().find(c.expected), std::string::npos) << result.error().display();
  }
}

TEST(ProjectsConfig, UnreadableFilesAreReadErrors) {
  testkit::TempDir dir;
  // A directory exists at the path, so it must not be mistaken for a missing file and turned into
  // defaults.
  std::filesystem::create_directory(dir / "projects.toml");
  auto folder = ProjectsConfig::load_from(dir / "projects.toml");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, ProjectsConfigError::Kind::Read);
  EXPECT_EQ(folder.error().display(), "projects.toml read error: Is a directory");

  // The byte e9 followed by a bracket is not valid UTF-8; this is reported as Read, before any
  // TOML error.
  auto latin1 = ProjectsConfig::load_from(dir.write("latin1.toml", "[project.caf\xe9]\n"));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind, ProjectsConfigError::Kind::Read);

  if (::geteuid() != 0) {  // root reads anything
    auto locked = dir.write("locked.toml", "[global]\n");
    ::chmod(locked.c_str(), 0);
    // Mode 0 takes read permission from the owner too, so a file that exists but can't be opened
    // is an error, not defaults.
    auto denied = ProjectsConfig::load_from(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().display(), "projects.toml read error: Permission denied");
  }
}

}  // namespace
}  // namespace tessel
