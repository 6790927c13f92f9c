/*
 * Checks the app's edits to the indexer's settings from both sides: the text they leave in the
 * file and what quarry's own loader makes of it. Each test works in a temporary home, so no state
 * passes between them.
 */
#include "halyard/base/engine_config/engine_files.h"

#include <gtest/gtest.h>

#include "halyard/base/engine_config/engine_toml.h"
#include "quarry/config/config.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

TEST(EngineFilesTest, QuarryStillLoadsItsFileAfterTheAppsEdits) {
  testkit::HalyardHome home;
  const auto file = home.paths().quarryConfig;
  home.write(".local/share/quarry/config.toml",
             "# written by quarry setup\n"
             "[source]\n"
             "root = \"~/Docs\"\n"
             "exclude_globs = [\n"
             "  \"Archive/**\",\n"
             "  \"Old \\\"stuff\\\"/**\",\n"
             "]\n"
             "\n"
             "[llm]\n"
             "model = \"old\"  # replaced\n"
             "api_key = \"secret\"\n");
  // The id holds quotes and a backslash, so it comes back unchanged below only if the escapes
  // written here are the ones quarry resolves.
  ASSERT_TRUE(writeLLMKeys(file, "http://127.0.0.1:7659/v1", "model \"quoted\" \\ id"));
  auto globs = EngineTOML::stringArray(file, "source", "exclude_globs");
  EXPECT_EQ(globs, (std::vector<std::string>{"Archive/**", "Old \"stuff\"/**"}));
  // Extends only the local copy, which becomes the list expected from the loader once the file has
  // been changed.
  globs.push_back("Agent Instructions.md");
  ASSERT_TRUE(excludeInstructionsFromIndex(home.paths()));
  const std::string once = testkit::read_file(file);
  EXPECT_FALSE(excludeInstructionsFromIndex(home.paths()));  // already excluded: the file stays as it is
  EXPECT_EQ(testkit::read_file(file), once);

  // No path is passed, so quarry's default lookup has to arrive at the file just edited.
  auto loaded = quarry::config::load(std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_TRUE(loaded->existed);
  EXPECT_EQ(loaded->config.source.root, "~/Docs");
  EXPECT_EQ(loaded->config.source.exclude_globs, globs);
  EXPECT_EQ(loaded->config.llm.base_url, "http://127.0.0.1:7659/v1");
  EXPECT_EQ(loaded->config.llm.model, "model \"quoted\" \\ id");
  EXPECT_EQ(loaded->config.llm.vision_model, "model \"quoted\" \\ id");
  // A key the app doesn't set has to come through both edits.
  EXPECT_EQ(loaded->config.llm.api_key, "secret");
}

TEST(EngineFilesTest, WriteLLMKeysAppendsAMissingSection) {
  testkit::HalyardHome home;
  const auto file = home.write("q.toml", "[source]\nroot = \"~/Docs\"");
  ASSERT_TRUE(writeLLMKeys(file, "http://127.0.0.1:7659/v1", "m"));
  // Each missing key goes directly under the header, so the three appear in reverse order; the
  // text ends without a line feed because the input did.
  EXPECT_EQ(testkit::read_file(file),
            "[source]\nroot = \"~/Docs\"\n\n[llm]\nvision_model = \"m\"\nmodel = \"m\"\nbase_url = \"http://127.0.0.1:7659/v1\"");
}

TEST(EngineFilesTest, IndexerDocumentRootReadsTheFirstRootLikeLine) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string root;
  };
  // The scan takes "rootfolder" in another section ahead of the real root, passes over an empty
  // string, and accepts a bare value that TOML itself would reject. A file with invalid UTF-8
  // falls back to the default even though its root line is there.
  const Case cases[] = {
      {"no file", std::nullopt, "~/Documents"},
      {"plain", "[source]\nroot = \"~/Docs\"\n", "~/Docs"},
      {"any section, any key starting with root", "[other]\nrootfolder=\"/data\"\n[source]\nroot = \"/late\"\n", "/data"},
      {"escapes and a comment", "[source]\nroot = \"~/A \\\"q\\\"\" # mine\n", "~/A \"q\""},
      {"literal string", "[source]\nroot = '/srv/docs'\n", "/srv/docs"},
      {"an empty value is passed over", "[source]\nroot = \"\"\nroot_two = \"/b\"\n", "/b"},
      {"bare text", "root=/bare\n", "/bare"},
      {"no root", "[source]\nmax_file_mb = 5\n", "~/Documents"},
      {"not UTF-8", "[source]\nroot = \"/caf\xe9\"\n", "~/Documents"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the one without a file can't pick up an earlier one.
    testkit::HalyardHome home;
    if (c.file) home.write(".local/share/quarry/config.toml", *c.file);
    EXPECT_EQ(indexerDocumentRoot(home.paths()), c.root) << c.name;
  }
}

}  // namespace
}  // namespace halyard
