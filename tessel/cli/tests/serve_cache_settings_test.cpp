/*
 * Checks how `serve` merges its cache options with `projects.toml` and installs the result for the
 * whole process. `resolve_cache_budgets` settles the amounts in GB, `ssd_tier_config_for` turns
 * them into byte budgets per namespace, and `apply_serve_cache_settings` reads the file and fills
 * the process-wide cells. The first test calls the first two with local values. The other two
 * share the cells, which keep their first values, so their order in the file matters.
 */
#include "tessel/cli/commands/serve_cache_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "common/sqlite.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/models/prefix_index/prefix_index.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "testkit/temp_dir.h"

namespace ks = tessel::kernel_switches;

namespace {

namespace fs = std::filesystem;
using tessel::ProjectsConfig;
using tessel::cli::Serve;
using tessel::commands::resolve_cache_budgets;
using tessel::commands::ssd_tier_config_for;

constexpr uint64_t kGib = uint64_t{1} << 30;

// EXPECT_TRUE records a failure but doesn't stop, so a default config is returned to keep the
// caller running.
ProjectsConfig parse(const char* text) {
  auto parsed = ProjectsConfig::parse(text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : ProjectsConfig{};
}

constexpr const char* kFile = R"(
[global]
ssd_pool_gb = 40

[project.alpha]
ssd_cap_gb = 8

[project.beta]
ssd_cap_gb = 3
)";

TEST(ServeCacheSettings, CommandLineWinsOverTheFileAndTheProjectBecomesTheNamespace) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> project;
    // Here 0 means that no cap was given on the command line: the "file only" row passes 0 and
    // still gets the file's 8.
    double cache_gb;
    // Unlike the cap, this is optional, so 0.0 is a real setting. The "ram 0 from cli" row must
    // give 0.0, not an empty value.
    std::optional<double> ram_gb;
    double pool;
    double cap;
    std::optional<double> ram;
    bool global_applied;
    bool project_applied;
  };
  // In "cli cap" the 2 replaces alpha's 8, but the pool stays 40 and the project still counts as
  // applied. In "no such project" the file has no `[global]` and no `beta`, so both flags are
  // false and both budgets are 0.
  const Case cases[] = {
      {"file only", kFile, "alpha", 0, std::nullopt, 40, 8, std::nullopt, true, true},
      {"cli cap", kFile, "alpha", 2, std::nullopt, 40, 2, std::nullopt, true, true},
      {"no such project", "[project.alpha]\nssd_cap_gb = 8\n", "beta", 0, std::nullopt, 0, 0, std::nullopt,
       false, false},
      {"ram 0 from cli", "", std::nullopt, 0, 0.0, 0, 0, 0.0, false, false},
      {"ram from file", "[global]\nram_prompt_cache_gb = 3\n", std::nullopt, 0, std::nullopt, 0, 0, 3.0, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New options for each row, so no value carries over from the row before.
    Serve options;
    options.project = c.project;
    options.kv_ssd_cache_gb = c.cache_gb;
    options.prompt_cache_ram_gb = c.ram_gb;
    const ProjectsConfig projects = parse(c.file);
    const auto budgets = resolve_cache_budgets(options, projects);
    EXPECT_EQ(budgets.ssd_pool_gb, c.pool);
    EXPECT_EQ(budgets.ssd_cap_gb, c.cap);
    EXPECT_EQ(budgets.ram_prompt_cache_gb, c.ram);
    EXPECT_EQ(budgets.global_applied, c.global_applied);
    EXPECT_EQ(budgets.project_applied, c.project_applied);
  }

  // The tier's settings for the first two rows: every project of the file keeps its budget,
  // the named one takes the per-namespace budget.
  Serve options;
  options.project = "alpha";
  const ProjectsConfig projects = parse(kFile);
  // No cap is set on the command line yet, so alpha's 8 from the file becomes the per-namespace
  // budget, 8 × 2^30 bytes.
  auto config = ssd_tier_config_for(options, projects, resolve_cache_budgets(options, projects));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->per_namespace_budget_bytes, 8 * kGib);
  EXPECT_EQ(config->global_budget_bytes, 40 * kGib);
  EXPECT_EQ(config->default_namespace, "alpha");
  options.kv_ssd_cache_gb = 2;
  config = ssd_tier_config_for(options, projects, resolve_cache_budgets(options, projects));
  ASSERT_TRUE(config.has_value());
  // The command line's 2 replaces alpha's 8 in the map as well, while beta, which isn't the
  // selected project, keeps its 3.
  EXPECT_EQ(config->per_project_budget_bytes,
            (std::map<std::string, uint64_t>{{"alpha", 2 * kGib}, {"beta", 3 * kGib}}));

  // Neither budget: the tier is off.
  EXPECT_FALSE(ssd_tier_config_for(Serve{}, ProjectsConfig{}, {}).has_value());
}

TEST(ServeCacheSettings, ADamagedProjectsFileStopsTheStartBeforeAnythingIsInstalled) {
  testkit::TempDir home;
  // A string where a number belongs: the file is valid TOML but not a valid config.
  home.write("projects.toml", "[global]\nssd_pool_gb = \"lots\"\n");
  auto malformed = tessel::commands::apply_serve_cache_settings(Serve{}, home / "projects.toml", home / "kv");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().chain()[0].rfind("projects.toml: ", 0), 0u) << malformed.error().chain()[0];

  // A folder exists but can't be read as a file, so it must not be taken for a missing file, which
  // is accepted.
  fs::create_directories(home / "folder.toml");
  auto unreadable = tessel::commands::apply_serve_cache_settings(Serve{}, home / "folder.toml", home / "kv");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().chain()[0].rfind("projects.toml: ", 0), 0u);
  // An empty cell shows that both failed calls returned before installing the RAM cap. This needs
  // the test to run before the next one, which fills that cell for the rest of the process;
  // GoogleTest keeps definition order unless told to shuffle.
  EXPECT_FALSE(tessel::models::installed_ram_cap().has_value());
}

// Fills the process-wide cells: the only test here that does.
TEST(ServeCacheSettings, DefaultsInstallEveryCellAndTheWipeStillRuns) {
  testkit::TempDir home;
  const fs::path old = home / "kv" / "old-model";
  fs::create_directories(old);
  // Builds an index whose `kv_blocks` table has a single `hash` column, which is enough for the
  // wipe to take the folder for an old namespace. The connection is still open when the folder is
  // removed, which POSIX allows.
  auto db = common::sqlite::Connection::open((old / "index.db").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.value().exec("CREATE TABLE kv_blocks(hash TEXT)").ok());

  Serve options;
  options.paged_kv = true;
  options.prefix_index = tessel::cli::PrefixIndexKindArg::Radix;
  common::LogCapture log;
  // `projects.toml` was never written in `home`, so this takes the path for a missing file, which
  // succeeds with defaults.
  ASSERT_TRUE(
      tessel::commands::apply_serve_cache_settings(options, home / "projects.toml", home / "kv").ok());

  const auto defaults = log.find("projects.toml: using defaults");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(*defaults[0].field("reason"), "no projects.toml");
  // Neither the options nor a file set a RAM amount, so this is the built-in default of 2 GiB.
  EXPECT_EQ(tessel::models::installed_ram_cap(), 2 * kGib);
  EXPECT_EQ(tessel::models::installed_prefix_index_kind(), tessel::models::PrefixIndexKind::Radix);
  EXPECT_TRUE(ks::current().paged_kv);
  EXPECT_EQ(ks::current().paged_kv_page_tokens, 32u);
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "paged-KV ENABLED via CLI flag (--paged-kv)"));
  EXPECT_FALSE(tessel::kv_ssd::installed_config().has_value()) << "no SSD budget: the tier is off";
  EXPECT_FALSE(fs::exists(old)) << "the pre-release namespace is dropped with the tier off";

  // A second serve in the same process keeps the first values.
  options.paged_kv_page_tokens = 64;
  common::LogCapture again;
  // The second call asks for 64 tokens per page and still succeeds: a conflict is logged, not
  // returned as an error.
  ASSERT_TRUE(
      tessel::commands::apply_serve_cache_settings(options, home / "projects.toml", home / "kv").ok());
  EXPECT_EQ(ks::current().paged_kv_page_tokens, 32u);
  EXPECT_TRUE(again.contains(common::LogLevel::Warn,
                             "install_paged_kv page_tokens disagreement; keeping the first value"));
  // Reported although the first call left the SSD tier off, so installing "no tier" also counts as
  // the one install.
  EXPECT_TRUE(again.contains(common::LogLevel::Error, "install_config called more than once"));
}

}  // namespace
