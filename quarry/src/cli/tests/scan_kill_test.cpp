// A scan killed at any moment (kill -9) leaves an index that passes SQLite's integrity check,
// and the scans after it converge on the full index.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

namespace fs = std::filesystem;

#ifdef QUARRY_BINARY
constexpr int kFiles = 3000;

class ScanKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write(".local/share/quarry/config.toml", "[embeddings]\nprovider = \"debug-hash\"\n");
    for (int i = 0; i < kFiles; ++i)
      home_.write("Documents/d" + std::to_string(i % 30) + "/note" + std::to_string(i) + ".md",
                  "# Note " + std::to_string(i) + "\n\nharbour garden ledger " + std::to_string(i * 7919));
  }

  // Starts `quarry scan`; kills it once `kill_now` says so, unless it ended first. Returns its
  // exit status (-1 when killed).
  int scan(const std::function<bool()>& kill_now = [] { return false; }) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("HOME", home_.path().c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("QUARRY_LOG");
      const std::string out = (home_ / "scan.out").string();
      if (!::freopen(out.c_str(), "w", stdout) || !::freopen("/dev/null", "w", stderr)) ::_exit(120);
      ::execl(QUARRY_BINARY, QUARRY_BINARY, "scan", "--no-enrich", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (kill_now()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((home_ / ".local/share/quarry/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  testkit::TempDir home_{"quarry-kill-home"};
};

TEST_F(ScanKillTest, AKilledScanLeavesASoundIndexThatRescansComplete) {
  // Killed while starting, then each time just after it stored more files than before.
  const auto start = std::chrono::steady_clock::now();
  scan([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(30); });
  for (int round = 0; round < 3; ++round) {
    const std::string before = query("SELECT COUNT(*) FROM files");
    scan([&] {
      const std::string now = query("SELECT COUNT(*) FROM files");
      return !now.empty() && now != before;
    });
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok") << "round " << round;
  }
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE status = 'indexed'"), std::to_string(kFiles));
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), query("SELECT COUNT(*) FROM chunks_fts"));
  // Nothing is left to do once it has converged.
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(testkit::read_file(home_ / "scan.out"),
            "0 indexed, 0 pending, 0 evicted, 0 errors, 0 removed, " + std::to_string(kFiles) +
                " unchanged, 0 chunks embedded, 0 orphan embeddings pruned\n");
}
#endif

}  // namespace
}  // namespace quarry::cli
