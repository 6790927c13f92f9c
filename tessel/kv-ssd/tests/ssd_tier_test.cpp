/*
 * Checks the upkeep of the cache root: removing pre-release namespace folders, converting GiB
 * budgets to bytes, installing the configuration and trimming the pool at start. The folder tests
 * build real trees with SQLite files in a temporary directory, run one call on the root, then
 * check what is left on disk and what was logged. The installed configuration is shared by the
 * whole process and the trim takes its limit from it, so the last test depends on the order of its
 * steps.
 */
#include "tessel/kv-ssd/ssd_tier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/log.h"
#include "common/sqlite.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessel::kv_ssd::wipe_pre_release_v1_namespaces;

void write_file(const fs::path& path, const std::string& contents) {
  // Lets callers name a file in a folder that does not exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A namespace folder whose index.db holds the given tables, and a block file of `block_bytes`.
void make_namespace(const fs::path& folder, std::initializer_list<const char*> tables,
                    size_t block_bytes = 0) {
  fs::create_directories(folder);
  auto db = common::sqlite::Connection::open((folder / "index.db").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  // Only the table names matter to the wipe tests, so one dummy column will do. The connection
  // closes on return, before a test measures index.db.
  for (const char* table : tables)
    ASSERT_TRUE(db.value().exec(std::string("CREATE TABLE ") + table + "(x)").ok());
  if (block_bytes) write_file(folder / "00000000000000ab.kvb", std::string(block_bytes, 'k'));
}

TEST(SsdTierWipe, DropsOnlyPreReleaseFoldersAndNeverFollowsLinks) {
  testkit::TempDir home;
  const fs::path root = home / "kv";
  // Having kv_blocks but no schema_version is what marks a folder for removal; each of the next
  // four entries misses that mark in a different way.
  make_namespace(root / "old", {"kv_blocks"}, 1000);
  make_namespace(root / "current", {"kv_blocks", "schema_version"}, 10);
  make_namespace(root / "empty-index", {});
  fs::create_directories(root / "no-index");
  write_file(root / "stray-file", "not a namespace");

  // Outside the root: a pre-release folder reached through a link, and a folder that a link
  // inside a pre-release namespace points at.
  make_namespace(home / "outside-v1", {"kv_blocks"}, 5);
  // The target would qualify for removal, so only the rule about links protects it.
  fs::create_directory_symlink(home / "outside-v1", root / "linked");
  const fs::path precious = home / "precious";
  write_file(precious / "keep.txt", "user data");
  make_namespace(root / "old-with-link", {"kv_blocks"}, 24);
  fs::create_directory_symlink(precious, root / "old-with-link" / "escape");
  fs::create_symlink(precious / "keep.txt", root / "old-with-link" / "file-link");

  // Their index files and block files; the links count nothing.
  const uint64_t expected_bytes = fs::file_size(root / "old" / "index.db") +
                                  fs::file_size(root / "old-with-link" / "index.db") + 1000 + 24;

  common::LogCapture log;
  const auto outcome = wipe_pre_release_v1_namespaces(root);

  // Directory listings come in no fixed order, so the names are sorted before the comparison.
  std::vector<std::string> dropped = outcome.dropped;
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"old", "old-with-link"}));
  // The expected sum was taken before the wipe, while the files could still be measured.
  EXPECT_EQ(outcome.dropped_bytes, expected_bytes);

  EXPECT_FALSE(fs::exists(root / "old"));
  EXPECT_FALSE(fs::exists(root / "old-with-link"));
  for (const char* kept : {"current", "empty-index", "no-index", "stray-file"})
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(root / "linked")) << "a link under the root is left alone";
  EXPECT_TRUE(fs::exists(home / "outside-v1" / "index.db"));
  // Removing the namespace must delete the "escape" and "file-link" entries without descending
  // into what they point at.
  EXPECT_EQ(testkit::read_file(precious / "keep.txt"), "user data");

  const auto info = log.find("dropped pre-release v1 namespaces");
  // Two folders were dropped, yet a single summary event is logged.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].field("reason"), "pre-release schema upgrade");
  EXPECT_EQ(*info[0].field("event"), "ssd_cache_pre_release_wipe");
}

TEST(SsdTierWipe, ALinkedOrMissingRootIsNotExamined) {
  testkit::TempDir home;
  make_namespace(home / "elsewhere" / "old", {"kv_blocks"}, 3);
  // The root itself is the link here; the folder behind it would otherwise be dropped.
  fs::create_directory_symlink(home / "elsewhere", home / "kv");
  EXPECT_TRUE(wipe_pre_release_v1_namespaces(home / "kv").dropped.empty());
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "old" / "index.db"));

  common::LogCapture log;
  EXPECT_TRUE(wipe_pre_release_v1_namespaces(home / "absent").dropped.empty());
  EXPECT_TRUE(log.events().empty());
}

TEST(SsdTierConfig, GibToBytesTruncatesAndSaturates) {
  using tessel::kv_ssd::gib_to_bytes;
  // One GiB is 2^30 bytes, so 1.5 gives 1610612736. Converting NaN, a negative number such as -3
  // or a value beyond the range to an unsigned integer is undefined in C++, so these inputs must
  // be caught first: the former two give 0, the last the maximum.
  EXPECT_EQ(gib_to_bytes(8), 8589934592u);
  EXPECT_EQ(gib_to_bytes(1.5), 1610612736u);
  EXPECT_EQ(gib_to_bytes(0), 0u);
  EXPECT_EQ(gib_to_bytes(-3), 0u);
  EXPECT_EQ(gib_to_bytes(std::nan("")), 0u);
  EXPECT_EQ(gib_to_bytes(1e30), std::numeric_limits<uint64_t>::max());
}

// The slot is process-wide: this is the only test that fills it.
TEST(SsdTierConfig, TheFirstInstallationStays) {
  tessel::kv_ssd::SsdTierConfig config;
  config.per_namespace_budget_bytes = 8;
  config.default_namespace = "alpha";
  config.global_budget_bytes = 500;
  common::LogCapture log;
  testkit::TempDir root;
  EXPECT_EQ(tessel::kv_ssd::trim_pool_at_start(root.path()), 0u);  // nothing installed yet
  EXPECT_TRUE(tessel::kv_ssd::install_config(config));
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "SSD prompt-cache tier ENABLED"));

  // Even an empty configuration is refused the second time, so a later call cannot clear the slot.
  EXPECT_FALSE(tessel::kv_ssd::install_config(std::nullopt));
  EXPECT_TRUE(log.contains(common::LogLevel::Error, "install_config called more than once"));
  ASSERT_TRUE(tessel::kv_ssd::installed_config().has_value());
  EXPECT_EQ(tessel::kv_ssd::installed_config()->default_namespace, "alpha");

  // The start-up trim holds the pool to the global budget: two 400-byte blocks, one goes.
  for (const char* ns : {"a", "b"}) {
    fs::create_directories(root / ns);
    // Scoped to one pass, so each index is closed before the trim runs.
    auto index = std::move(tessel::kv_ssd::SsdKvIndex::open_at(root / ns / "index.db")).value();
    const fs::path block = tessel::kv_ssd::block_path(root / ns, "00000000000000aa");
    write_file(block, std::string(400, 'k'));
    ASSERT_TRUE(index.record("00000000000000aa", 1, block.string(), "m", "k8v4", 400).ok());
  }
  // 800 bytes exceed the budget of 500 and one eviction leaves 400, so the second call finds
  // nothing to do. The blocks may carry equal times, so only the count is checked. The 8-byte
  // namespace budget plays no part, as a 400-byte block stays.
  EXPECT_EQ(tessel::kv_ssd::trim_pool_at_start(root.path()), 1u);
  EXPECT_EQ(tessel::kv_ssd::trim_pool_at_start(root.path()), 0u);
}

}  // namespace
