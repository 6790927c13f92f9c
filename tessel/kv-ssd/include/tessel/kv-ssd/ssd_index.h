#pragma once
// The block index of one SSD-tier namespace: an SQLite database "index.db" in the namespace
// folder listing each block file (chained hash and layout key, file, model, cache type, size,
// last use). Several connections to one database live at once (spill thread, hydrator, attach
// maintenance, pool eviction); write-ahead logging and a busy timeout arbitrate between them.
// Each SsdKvIndex is one connection, used by one thread at a time.
//
// Block files are always "<namespace folder>/<hash>.kvb": eviction deletes only that file,
// whatever path a row names, so an altered index cannot make it delete anything else.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace tessel::kv_ssd {

inline constexpr int64_t kIndexSchemaVersion = 2;

struct SsdKvIndexError {
  enum class Kind : uint8_t { Sqlite, Io, SchemaMismatch };
  Kind kind = Kind::Sqlite;
  std::string message;  // Sqlite: the database's text; Io: the file system's
  int64_t found = 0;    // SchemaMismatch
  int64_t expected = kIndexSchemaVersion;
  int sqlite_code = 0;  // Sqlite: the database's result code

  static SsdKvIndexError sqlite(const common::sqlite::Error& e) {
    return {Kind::Sqlite, e.message, 0, kIndexSchemaVersion, e.code};
  }
  // Another connection held the database longer than the wait: trying again later may succeed.
  bool busy() const;
  std::string text() const;
};

template <class T>
using IndexResult = common::Result<T, SsdKvIndexError>;

struct KvBlockRow {
  std::string hash;
  int64_t layout_key = 0;
  std::string path;
  std::string model_id;
  std::string kv_quant;
  int64_t byte_size = 0;
  int64_t last_used = 0;
};

struct PoolEvictionOutcome {
  uint64_t bytes_freed = 0;
  uint64_t blocks_evicted = 0;
  uint64_t namespaces_touched = 0;
};

// The block file of a hash in a namespace folder.
std::filesystem::path block_path(const std::filesystem::path& folder, std::string_view hash);

class SsdKvIndex {
 public:
  // The namespace's index in its folder under the KV cache root (folder and parents created).
  static IndexResult<SsdKvIndex> open(std::string_view cache_namespace);
  // The index file at `db`; its folder is the namespace folder.
  static IndexResult<SsdKvIndex> open_at(const std::filesystem::path& db);

  SsdKvIndex(SsdKvIndex&&) noexcept = default;
  SsdKvIndex& operator=(SsdKvIndex&&) noexcept = default;

  IndexResult<void> record(std::string_view hash, uint64_t layout_key, std::string_view path, std::string_view model_id,
                           std::string_view kv_quant, uint64_t byte_size);
  IndexResult<std::optional<KvBlockRow>> get(std::string_view hash, uint64_t layout_key);
  IndexResult<void> touch(std::string_view hash, uint64_t layout_key);
  IndexResult<void> remove(std::string_view hash, uint64_t layout_key);
  IndexResult<uint64_t> total_bytes();
  // Deletes the rows whose block file is gone; how many.
  IndexResult<uint64_t> prune_missing();
  // The block file every row names.
  IndexResult<std::vector<std::string>> block_paths();
  // Deletes least recently used rows until the namespace is within the budget; the block files
  // of the deleted rows, for the caller to delete.
  IndexResult<std::vector<std::filesystem::path>> evict_lru_until(uint64_t budget_bytes);
  // Evicts across every namespace folder under kv_root until all fit the global budget.
  static IndexResult<PoolEvictionOutcome> evict_pool_lru_until(const std::filesystem::path& kv_root,
                                                                uint64_t global_budget_bytes);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  SsdKvIndex(common::sqlite::Connection db, std::filesystem::path folder)
      : db_(std::move(db)), folder_(std::move(folder)) {}
  // The connection's statement for `sql`, prepared on first use and reset for this one.
  IndexResult<common::sqlite::Statement*> cached(std::optional<common::sqlite::Statement>& slot, const char* sql);

  common::sqlite::Connection db_;
  std::filesystem::path folder_;
  std::optional<common::sqlite::Statement> get_statement_;
  std::optional<common::sqlite::Statement> prune_statement_;
  std::optional<common::sqlite::Statement> lru_statement_;
};

}  // namespace tessel::kv_ssd
