#pragma once
// Shared helpers for the index tests: a fresh index in a temp folder, a second raw SQLite
// connection for checking what was stored, and quick document builders.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarry/chunk/chunker.h"
#include "quarry/index/index_db.h"
#include "testkit/temp_dir.h"

namespace quarry::testing {

inline chunk::ChunkPiece piece(int64_t seq, std::string text) {
  chunk::ChunkPiece p;
  p.seq = seq;
  p.content_hash = chunk::content_hash(text);
  p.text = std::move(text);
  return p;
}

inline std::vector<chunk::ChunkPiece> pieces(const std::vector<std::string>& texts) {
  std::vector<chunk::ChunkPiece> out;
  for (size_t i = 0; i < texts.size(); ++i) out.push_back(piece(static_cast<int64_t>(i), texts[i]));
  return out;
}

class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = IndexDb::open(dir.path() / "idx" / "index.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (raw_ != nullptr) sqlite3_close(raw_);
  }

  // Indexes a file with the given chunk texts; returns its document id.
  int64_t add_file(const std::string& rel_path, const std::vector<std::string>& texts, int64_t at_ms = 1000,
                   std::optional<std::string> title = std::nullopt) {
    auto r = db->upsert_indexed_file(rel_path, "text", 10, at_ms, "sha", title, std::nullopt, pieces(texts), at_ms);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return (*db->document_by_path(rel_path))->id;
  }

  // A scalar from a second connection.
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw());
    int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
  }
  void raw_exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  }
  sqlite3* raw() {
    if (raw_ == nullptr) sqlite3_open(db->path().c_str(), &raw_);
    return raw_;
  }

  testkit::TempDir dir;
  std::optional<IndexDb> db;

 private:
  sqlite3* raw_ = nullptr;
};

}  // namespace quarry::testing
