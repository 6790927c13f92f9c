// The built program on a fresh home, with the embedding model downloaded from the model hub the
// machine's environment names, as a user's first scan gets it.

#include <gtest/gtest.h>

#include <regex>

#include "testkit/ports.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "sentence-transformers/all-MiniLM-L6-v2";

class RealModelScan : public ::testing::Test {
 protected:
  testkit::TempDir home_{"quarry-real-home"};

  void SetUp() override {
    if (!testkit::hub_serves(kRepo, "config.json"))
      TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kRepo);
    home_.write(".local/share/quarry/config.toml",
                "[embeddings]\nmodel = \"all-MiniLM-L6-v2\"\n[llm]\nenrich = false\n");
    home_.write("Documents/boat.md", "We sailed the little yacht across the bay, trimming the jib as the wind rose.");
    home_.write("Documents/bread.txt", "Knead the dough for ten minutes, let it rise, then bake the loaf until golden.");
    home_.write("Documents/taxes.md", "The income tax return is due in April; keep the receipts for deductions.");
  }

  // `quarry ARGS` in the fresh home; `environment` goes before the program, as a shell reads it.
  testkit::CommandRun quarry(const std::string& args, const std::string& environment = "") {
    return testkit::run_command("HOME='" + home_.path().string() + "' XDG_DATA_HOME= QUARRY_LOG= " + environment +
                                " " + QUARRY_BINARY + " " + args + " </dev/null");
  }

  fs::path model_folder() const { return home_ / ".local/share/quarry/models/all-MiniLM-L6-v2"; }

  static uint64_t chunks_embedded(const std::string& summary) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("(\\d+) chunks embedded"))) return UINT64_MAX;
    return std::stoull(m[1]);
  }
};

TEST_F(RealModelScan, AnUnreachableHubLeavesTheDocumentsSearchableAndTheVectorsForTheNextScan) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  auto offline = quarry("scan", "HF_ENDPOINT=" + dead);
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(offline.out.starts_with("3 indexed, 0 pending, 0 evicted, 0 errors")) << offline.out;
  EXPECT_EQ(chunks_embedded(offline.out), 0u) << offline.out;
  EXPECT_NE(offline.err.find("semantic search is off: could not load the embedded model (first run downloads it): "
                             "could not download " + dead + "/" + kRepo + "/resolve/main/config.json"),
            std::string::npos)
      << offline.err;
  for (const auto& entry : fs::directory_iterator(model_folder()))
    ADD_FAILURE() << "left behind: " << entry.path();
  auto keyword = quarry("search --keyword dough");
  EXPECT_EQ(keyword.status, 0) << keyword.err;
  EXPECT_NE(keyword.out.find("bread.txt"), std::string::npos) << keyword.out;

  // With the hub back, the next scan finds the files unchanged and gives their chunks vectors.
  auto online = quarry("scan");
  ASSERT_EQ(online.status, 0) << online.err;
  EXPECT_NE(online.out.find("3 unchanged"), std::string::npos) << online.out;
  EXPECT_EQ(chunks_embedded(online.out), 3u) << online.out;
  EXPECT_NE(online.err.find("downloading the embedding model all-MiniLM-L6-v2 from " + std::string(kRepo) +
                            " (one time)\n"),
            std::string::npos)
      << online.err;
  EXPECT_NE(online.err.find("  model.safetensors  90.9 MB\n"), std::string::npos) << online.err;
  EXPECT_NE(online.err.find("embedding model stored in " + model_folder().string()), std::string::npos)
      << online.err;

  // Queries that share no word with their document find it by meaning.
  const std::pair<const char*, const char*> queries[] = {
      {"sailing a boat on the sea", "boat.md"},
      {"recipe for homemade baked goods", "bread.txt"},
      {"paying what you owe the government", "taxes.md"},
  };
  for (const auto& [query, want] : queries) {
    auto found = quarry("search --semantic --limit 1 '" + std::string(query) + "'");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("] " + std::string(want)), std::string::npos) << query << ": " << found.out;
  }

  // Once stored, the model is not fetched again, and a hub that cannot be reached no longer matters.
  home_.write("Documents/garden.md", "Tomatoes and beans grow best against a sunny wall.");
  auto again = quarry("scan", "HF_ENDPOINT=" + dead);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(chunks_embedded(again.out), 1u) << again.out;
  EXPECT_EQ(again.err.find("downloading"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace quarry::cli
