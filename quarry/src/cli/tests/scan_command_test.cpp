#include "quarry/cli/scan_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

struct Fixture {
  testkit::TempDir dir;
  Config config;
  Fixture() {
    config.source.root = (dir / "docs").string();
    config.index.database_path = (dir / "data/index.sqlite").string();
    config.embeddings.provider = "debug-hash";
    dir.write("docs/a.md", "apples and pears");
  }
};

TEST(ScanCommandTest, FailedEnrichmentIsAWarningAndTheScanCompletes) {
  Fixture f;
  common::LogCapture logs;
  std::ostringstream out;
  EnrichPass failing = [](IndexDb&, const Config&) -> Result<std::optional<std::string>> {
    return common::fail(Error("connection refused").context("could not reach the language model"));
  };
  auto result = run_scan(f.config, ScanCmd{}, out, failing);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_TRUE(
      logs.contains(common::LogLevel::Warn,
                    "enrichment pass skipped: could not reach the language model: connection refused"));
  EXPECT_EQ(out.str(),
            "1 indexed, 0 pending, 0 evicted, 0 errors, 0 removed, 0 unchanged, 1 chunks embedded, 0 orphan "
            "embeddings "
            "pruned\n");
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  EXPECT_TRUE(db->last_scan_ms()->has_value());
}

TEST(ScanCommandTest, EnrichmentSummaryIsPrintedOnlyWhenItDidSomething) {
  Fixture f;
  std::ostringstream quiet, busy;
  int calls = 0;
  EnrichPass nothing = [&](IndexDb&, const Config&) -> Result<std::optional<std::string>> {
    ++calls;
    return std::optional<std::string>();
  };
  EnrichPass some = [](IndexDb&, const Config&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("1 enriched, 0 failed");
  };
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, quiet, nothing).ok());
  EXPECT_EQ(quiet.str().find("enrichment:"), std::string::npos);
  ScanCmd no_enrich;
  no_enrich.no_enrich = true;
  ASSERT_TRUE(run_scan(f.config, no_enrich, quiet, nothing).ok());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, busy, some).ok());
  EXPECT_TRUE(busy.str().starts_with("enrichment: 1 enriched, 0 failed\n0 indexed")) << busy.str();
}

TEST(ScanCommandTest, EmbedderFailureEndsTheCommandAfterIngesting) {
  Fixture f;
  f.config.embeddings.provider = "nonsense";
  std::ostringstream out;
  auto result = run_scan(f.config, ScanCmd{}, out);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().display().starts_with("unknown embeddings.provider "))
      << result.error().display();
  EXPECT_EQ(out.str(), "");
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  EXPECT_EQ(db->file_states()->size(), 1u);
  EXPECT_FALSE(db->last_scan_ms()->has_value());
}

}  // namespace
}  // namespace quarry::cli
