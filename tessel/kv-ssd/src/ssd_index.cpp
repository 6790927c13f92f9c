#include "tessel/kv-ssd/ssd_index.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "tessel/core/paths.h"

namespace tessel::kv_ssd {
namespace {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;
using common::sqlite::Connection;
using common::sqlite::Statement;

constexpr const char* kTarget = "tessel_kv_ssd::ssd_index";

constexpr int kBusyTimeoutMs = 5000;
// With write-ahead logging, NORMAL does not sync at each commit: a power cut can lose the latest
// rows but does not corrupt the database.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous  = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";
// The key is the pair, so one hash may have a row for each of several layout keys.
constexpr const char* kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS kv_blocks ( hash TEXT NOT NULL, layout_key INTEGER NOT NULL, path TEXT NOT NULL, "
    "model_id TEXT NOT NULL, kv_quant TEXT NOT NULL, byte_size INTEGER NOT NULL, last_used INTEGER NOT NULL, "
    "PRIMARY KEY (hash, layout_key) )";
constexpr const char* kCreateVersion = "CREATE TABLE IF NOT EXISTS schema_version ( version INTEGER PRIMARY KEY NOT NULL )";
constexpr const char* kInsertVersion = "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)";
constexpr const char* kHasVersionTable = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'";
constexpr const char* kAnyTable = "SELECT 1 FROM sqlite_master WHERE type='table' LIMIT 1";
constexpr const char* kReadVersion = "SELECT version FROM schema_version ORDER BY version DESC LIMIT 1";
// REPLACE makes recording a known pair overwrite its size, path and last use instead of failing on
// the primary key.
constexpr const char* kRecord =
    "INSERT OR REPLACE INTO kv_blocks\n"
    "         (hash, layout_key, path, model_id, kv_quant, byte_size, last_used)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kGet =
    "SELECT hash, layout_key, path, model_id, kv_quant, byte_size, last_used\n"
    "         FROM kv_blocks WHERE hash = ?1 AND layout_key = ?2";
constexpr const char* kTouch = "UPDATE kv_blocks SET last_used = ?1 WHERE hash = ?2 AND layout_key = ?3";
constexpr const char* kDelete = "DELETE FROM kv_blocks WHERE hash = ?1 AND layout_key = ?2";
// SUM over no rows is NULL in SQL; COALESCE turns that into 0 for an empty index.
constexpr const char* kSum = "SELECT COALESCE(SUM(byte_size), 0) FROM kv_blocks";
constexpr const char* kAllPaths = "SELECT hash, layout_key, path FROM kv_blocks";
// The column order here and in kGet must match the positions that read_row uses.
constexpr const char* kByLastUsed =
    "SELECT hash, layout_key, path, model_id, kv_quant, byte_size, last_used\n"
    "         FROM kv_blocks ORDER BY last_used ASC";
constexpr const char* kPoolRows = "SELECT hash, layout_key, path, byte_size, last_used FROM kv_blocks";

// Wall clock seconds, because the stamps are stored and compared across processes and restarts,
// which a steady clock does not allow. A clock set before 1970 gives 0.
int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, s.count());
}

// Turns a result of the SQLite wrapper into one with this index's error type, so that TRY can pass
// it up; the void case has no value to move out.
template <class T>
IndexResult<T> sql(common::sqlite::SqlResult<T> r) {
  if (!r.ok()) return common::fail(SsdKvIndexError::sqlite(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}

// Extended SQLite codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, which is SQLITE_BUSY.
bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// The pragmas, waiting out other connections. Two connections switching a new file to write-ahead
// logging at once each hold a read lock while asking for the write lock; SQLite answers one of
// them "locked" at once, without its busy handler (waiting could deadlock), so the wait is here:
// once the other has switched the file, the switch is a no-op.
IndexResult<void> apply_pragmas(Connection& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  // The pause doubles from 0.5 ms through 1, 2, 4, 8 and 16 ms, then stays at the 20 ms cap.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    auto applied = db.exec(kPragmas);
    // The deadline is looked at after an attempt, so the batch runs at least once. Errors other
    // than busy or locked return at once, and repeating the whole batch only sets the same values
    // again.
    if (applied.ok() || !is_busy(applied.error().code) || std::chrono::steady_clock::now() >= deadline)
      return sql(std::move(applied));
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

IndexResult<bool> has_row(Connection& db, const char* query) {
  Statement s = TRY(sql(db.prepare(query)));
  return sql(s.step());
}

// A hash is the 16 lowercase hexadecimal digits of its file name; anything else names no file.
bool is_hash_text(std::string_view hash) {
  return hash.size() == 16 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The block file a row may remove: its own "<folder>/<hash>.kvb" when the row names exactly
// that file, else none.
std::optional<fs::path> own_block_file(const fs::path& folder, const std::string& hash, const std::string& path) {
  // The hash becomes part of a file name, so one with a slash or dots must be turned away before
  // the path is built.
  if (!is_hash_text(hash)) return std::nullopt;
  const fs::path own = block_path(folder, hash);
  // The texts must be equal, not merely lead to the same file: for folder /c/a and hash
  // 00000000000000ff only "/c/a/00000000000000ff.kvb" passes. The folder therefore has to be
  // spelled as it was when the row was recorded.
  if (own.string() != path) return std::nullopt;
  return own;
}

IndexResult<void> delete_row(Connection& db, const std::string& hash, int64_t layout_key) {
  Statement s = TRY(sql(db.prepare(kDelete)));
  TRY_VOID(sql(s.bind(1, hash)));
  TRY_VOID(sql(s.bind(2, layout_key)));
  return sql(s.run());
}

KvBlockRow read_row(const Statement& s) {
  return {s.text(0), s.int64(1), s.text(2), s.text(3), s.text(4), s.int64(5), s.int64(6)};
}

}  // namespace

// Tells a passing lock from a lasting failure; the spill thread opens the index again on the first
// and gives up on the second.
bool SsdKvIndexError::busy() const { return kind == Kind::Sqlite && is_busy(sqlite_code); }

std::string SsdKvIndexError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "kv-index sqlite: " + message;
    case Kind::Io: return "kv-index io: " + message;
    case Kind::SchemaMismatch:
      return "kv-index schema mismatch: DB version " + std::to_string(found) + ", expected " + std::to_string(expected);
  }
  return message;
}

// Does not check the hash; code that deletes by a stored hash goes through own_block_file instead.
fs::path block_path(const fs::path& folder, std::string_view hash) { return folder / (std::string(hash) + ".kvb"); }

IndexResult<SsdKvIndex> SsdKvIndex::open(std::string_view cache_namespace) {
  const fs::path folder = tessel::paths::kv_cache_dir(cache_namespace);
  const fs::path db = folder / "index.db";
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "SsdKvIndex open",
                {{"namespace", std::string(cache_namespace)}, {"db", db.string()}});
  return open_at(db);
}

// Creates the file if it is absent, so a caller that only wants existing indexes must check for
// the file first, as the pool eviction does.
IndexResult<SsdKvIndex> SsdKvIndex::open_at(const fs::path& db_path) {
  Connection db = TRY(sql(Connection::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
  // Switching to write-ahead logging takes a lock another connection may hold for a moment:
  // the wait must be in force before the first pragma, not only after the batch.
  sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
  TRY_VOID(apply_pragmas(db));
  // A file without any table is new, or was left by a creation that crashed before it
  // committed: it is created afresh either way.
  const bool fresh = !TRY(has_row(db, kAnyTable));
  if (fresh) {
    // IMMEDIATE takes the write lock at the start, so two connections that both saw an empty file
    // create it one after the other. The second then finds the tables and the version row, and its
    // IF NOT EXISTS and OR IGNORE statements change nothing.
    TRY_VOID(sql(db.exec("BEGIN IMMEDIATE")));
    auto created = [&]() -> IndexResult<void> {
      TRY_VOID(sql(db.exec(kCreateBlocks)));
      TRY_VOID(sql(db.exec(kCreateVersion)));
      Statement insert = TRY(sql(db.prepare(kInsertVersion)));
      TRY_VOID(sql(insert.bind(1, kIndexSchemaVersion)));
      TRY_VOID(sql(insert.run()));
      return sql(db.exec("COMMIT"));
    }();
    if (!created.ok()) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK without one would be
      // an error of its own.
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return common::fail(std::move(created).error());
    }
  } else {
    // A database that has tables but no version table counts as version 1; one whose version table
    // is empty counts as 0.
    int64_t version = 1;
    auto has_version = has_row(db, kHasVersionTable);
    if (has_version.ok() && has_version.value()) {
      Statement read = TRY(sql(db.prepare(kReadVersion)));
      version = TRY(sql(read.step())) ? read.int64(0) : 0;
    }
    // There is no migration: an older and a newer version are both refused, and the existing
    // tables are left as they are.
    if (version != kIndexSchemaVersion)
      return common::fail(SsdKvIndexError{SsdKvIndexError::Kind::SchemaMismatch, {}, version, kIndexSchemaVersion});
  }
  // The folder is kept because evictions compare each row's path with the one built from it.
  return SsdKvIndex(std::move(db), db_path.parent_path());
}

// Prepares the statement on first use and rewinds it on each later one, since an earlier call may
// have returned on an error halfway through its rows. The pointer leads into the slot, so two
// users of one slot must not overlap.
IndexResult<Statement*> SsdKvIndex::cached(std::optional<Statement>& slot, const char* text) {
  if (!slot) slot = TRY(sql(db_.prepare(text)));
  TRY_VOID(sql(slot->reset()));
  return &*slot;
}

IndexResult<void> SsdKvIndex::record(std::string_view hash, uint64_t layout_key, std::string_view path,
                                     std::string_view model_id, std::string_view kv_quant, uint64_t byte_size) {
  Statement s = TRY(sql(db_.prepare(kRecord)));
  TRY_VOID(sql(s.bind(1, hash)));
  // SQLite integers are signed 64-bit, so keys from 2^63 up are stored as negative numbers: 2^64 -
  // 1 becomes -1. Lookups cast the same way and therefore still match.
  TRY_VOID(sql(s.bind(2, static_cast<int64_t>(layout_key))));
  TRY_VOID(sql(s.bind(3, path)));
  TRY_VOID(sql(s.bind(4, model_id)));
  TRY_VOID(sql(s.bind(5, kv_quant)));
  TRY_VOID(sql(s.bind(6, static_cast<int64_t>(byte_size))));
  TRY_VOID(sql(s.bind(7, now_seconds())));
  TRY_VOID(sql(s.run()));
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "kv-index: recorded block",
                {{"hash", std::string(hash)}, LogField::number("layout_key", static_cast<int64_t>(layout_key)),
                 {"path", std::string(path)}, LogField::number("byte_size", byte_size)});
  return {};
}

IndexResult<std::optional<KvBlockRow>> SsdKvIndex::get(std::string_view hash, uint64_t layout_key) {
  Statement* s = TRY(cached(get_statement_, kGet));
  TRY_VOID(sql(s->bind(1, hash)));
  TRY_VOID(sql(s->bind(2, static_cast<int64_t>(layout_key))));
  if (!TRY(sql(s->step()))) return std::optional<KvBlockRow>{};
  // The row is copied out before the reset, which ends the read and with it the access to the
  // columns.
  KvBlockRow row = read_row(*s);
  TRY_VOID(sql(s->reset()));
  return std::optional<KvBlockRow>(std::move(row));
}

// A pair without a row is not an error: the UPDATE then changes nothing and the call still
// succeeds.
IndexResult<void> SsdKvIndex::touch(std::string_view hash, uint64_t layout_key) {
  const int64_t now = now_seconds();
  Statement s = TRY(sql(db_.prepare(kTouch)));
  TRY_VOID(sql(s.bind(1, now)));
  TRY_VOID(sql(s.bind(2, hash)));
  TRY_VOID(sql(s.bind(3, static_cast<int64_t>(layout_key))));
  TRY_VOID(sql(s.run()));
  // The count of changed rows is what shows whether the row existed.
  if (sqlite3_changes(db_.handle()) > 0 && common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "kv-index: touched block",
                {{"hash", std::string(hash)}, LogField::number("layout_key", static_cast<int64_t>(layout_key)),
                 LogField::number("last_used", now)});
  return {};
}

// Deletes the row only; the block file stays where it is.
IndexResult<void> SsdKvIndex::remove(std::string_view hash, uint64_t layout_key) {
  return delete_row(db_, std::string(hash), static_cast<int64_t>(layout_key));
}

IndexResult<uint64_t> SsdKvIndex::total_bytes() {
  Statement s = TRY(sql(db_.prepare(kSum)));
  if (!TRY(sql(s.step()))) return uint64_t{0};
  return static_cast<uint64_t>(std::max<int64_t>(0, s.int64(0)));
}

IndexResult<uint64_t> SsdKvIndex::prune_missing() {
  struct Row {
    std::string hash;
    int64_t layout_key;
    std::string path;
  };
  // The rows are gathered before the first delete, because SQLite leaves it undefined whether a
  // running SELECT still sees rows that are changed under it.
  std::vector<Row> rows;
  {
    Statement* s = TRY(cached(prune_statement_, kAllPaths));
    while (TRY(sql(s->step()))) rows.push_back({s->text(0), s->int64(1), s->text(2)});
    TRY_VOID(sql(s->reset()));
  }
  uint64_t pruned = 0;
  for (const Row& row : rows) {
    std::error_code ec;
    (void)fs::status(row.path, ec);
    if (!ec) continue;
    TRY_VOID(delete_row(db_, row.hash, row.layout_key));
    ++pruned;
    if (common::log_enabled(LogLevel::Debug))
      common::log(LogLevel::Debug, kTarget, "kv-index: pruned missing block",
                  {{"hash", row.hash}, LogField::number("layout_key", row.layout_key), {"path", row.path}});
  }
  if (pruned > 0) common::log(LogLevel::Info, kTarget, "kv-index: pruned missing blocks", {LogField::number("pruned", pruned)});
  return pruned;
}

IndexResult<std::vector<std::string>> SsdKvIndex::block_paths() {
  std::vector<std::string> out;
  // Shares its cached statement with prune_missing, which likewise reads to the end and resets
  // before doing anything else.
  Statement* s = TRY(cached(prune_statement_, kAllPaths));
  while (TRY(sql(s->step()))) out.push_back(s->text(2));
  TRY_VOID(sql(s->reset()));
  return out;
}

// Deletes the oldest rows until the rest fits the budget. With sizes 40, 30, 30 from oldest to
// newest and a budget of 60, the first row brings 100 down to 60 and the loop stops. The spill
// thread's make_room passes the total minus 1, so the oldest row with a size above 0 is enough.
IndexResult<std::vector<fs::path>> SsdKvIndex::evict_lru_until(uint64_t budget_bytes) {
  auto total = total_bytes();
  const uint64_t sum = total.ok() ? total.value() : 0;
  // A total that cannot be read counts as 0, so nothing is evicted then.
  if (sum == 0 || budget_bytes >= sum) return std::vector<fs::path>{};
  std::vector<KvBlockRow> rows;
  {
    Statement* s = TRY(cached(lru_statement_, kByLastUsed));
    while (TRY(sql(s->step()))) rows.push_back(read_row(*s));
    TRY_VOID(sql(s->reset()));
  }
  // These point into rows, which must not grow or be reordered from here on.
  std::vector<const KvBlockRow*> victims;
  uint64_t remaining = sum;
  for (const KvBlockRow& row : rows) {
    if (budget_bytes >= remaining) break;
    common::log(LogLevel::Info, kTarget, "kv-index: evicting block (LRU)",
                {{"hash", row.hash}, LogField::number("layout_key", row.layout_key), {"path", row.path},
                 LogField::number("byte_size", row.byte_size), LogField::number("last_used", row.last_used)});
    victims.push_back(&row);
    // A negative stored size counts as 0; cast directly, it would become a huge number and end the
    // eviction too early.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, row.byte_size));
    remaining = remaining > size ? remaining - size : 0;
  }
  std::vector<fs::path> files;
  for (const KvBlockRow* row : victims) {
    TRY_VOID(delete_row(db_, row->hash, row->layout_key));
    // A row whose path is not its own block file still goes, but no file is handed back for it.
    if (auto own = own_block_file(folder_, row->hash, row->path)) files.push_back(std::move(*own));
  }
  return files;
}

// Works in three steps: read the rows of every namespace that opens, sort them into one common
// order by age, then delete from the oldest until the pool fits the budget.
IndexResult<PoolEvictionOutcome> SsdKvIndex::evict_pool_lru_until(const fs::path& kv_root,
                                                                    uint64_t global_budget_bytes) {
  std::error_code ec;
  if (!fs::exists(kv_root, ec)) return PoolEvictionOutcome{};
  fs::directory_iterator it(kv_root, ec);
  if (ec) {
    common::log(LogLevel::Warn, kTarget, "evict_pool_lru_until: kv_root scan failed; skipping",
                {{"kv_root", kv_root.string()}, {"error", ec.message()}});
    return PoolEvictionOutcome{};
  }
  struct PoolRow {
    std::string ns, hash, path;
    uint64_t last_used = 0;
    int64_t layout_key = 0;
    uint64_t byte_size = 0;
  };
  // The connections opened during the scan stay open here, so the deletes below need not open them
  // again.
  std::map<std::string, SsdKvIndex> indexes;
  std::vector<PoolRow> rows;
  uint64_t pool_bytes = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows links, hence the separate symlink test: a linked folder is not part of
    // the pool.
    if (!it->is_directory(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
    const std::string ns = it->path().filename().string();
    const fs::path db = it->path() / "index.db";
    // Without this test open_at would create an empty index in any folder that has none.
    if (!fs::exists(db, entry_ec)) continue;
    auto index = open_at(db);
    // A skipped namespace adds nothing to pool_bytes, so its blocks are neither counted against
    // the budget nor evicted.
    if (!index.ok()) {
      common::log(LogLevel::Warn, kTarget, "evict_pool_lru_until: open failed; skipping namespace",
                  {{"namespace", ns}, {"db", db.string()}, {"error", index.error().text()}});
      continue;
    }
    Statement s = TRY(sql(index.value().db_.prepare(kPoolRows)));
    while (TRY(sql(s.step()))) {
      // The fields follow PoolRow's order, not the query's, which is why column 4 (last_used) is
      // read before column 3 (byte_size).
      PoolRow row{ns, s.text(0), s.text(2), static_cast<uint64_t>(std::max<int64_t>(0, s.int64(4))), s.int64(1),
                  static_cast<uint64_t>(std::max<int64_t>(0, s.int64(3)))};
      // The sum stops at UINT64_MAX instead of wrapping round to a small total that would look
      // within budget.
      pool_bytes = row.byte_size > UINT64_MAX - pool_bytes ? UINT64_MAX : pool_bytes + row.byte_size;
      rows.push_back(std::move(row));
    }
    // Lets go of the statement before its connection moves into the map.
    s = Statement();
    indexes.emplace(ns, std::move(index).value());
  }
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "ssd pool LRU discovery scan complete",
                {{"event", "ssd_pool_lru_discovery"}, LogField::number("rows", rows.size()),
                 LogField::number("namespaces", indexes.size()), LogField::number("pool_bytes", pool_bytes),
                 LogField::number("global_budget_bytes", global_budget_bytes)});
  if (global_budget_bytes >= pool_bytes) {
    if (common::log_enabled(LogLevel::Debug))
      common::log(LogLevel::Debug, kTarget, "evict_pool_lru_until: within budget, no-op",
                  {LogField::number("pool_bytes", pool_bytes), LogField::number("global_budget_bytes", global_budget_bytes)});
    return PoolEvictionOutcome{};
  }
  // Stamps are whole seconds, so ties are likely; namespace and hash settle them, which keeps the
  // order independent of how the directory was listed.
  std::stable_sort(rows.begin(), rows.end(), [](const PoolRow& a, const PoolRow& b) {
    if (a.last_used != b.last_used) return a.last_used < b.last_used;
    if (a.ns != b.ns) return a.ns < b.ns;
    return a.hash < b.hash;
  });
  // Grouping by namespace lets each index be looked up once; the choice of victims was already
  // made in age order across the pool.
  std::map<std::string, std::vector<const PoolRow*>> victims;
  uint64_t remaining = pool_bytes;
  for (const PoolRow& row : rows) {
    if (global_budget_bytes >= remaining) break;
    victims[row.ns].push_back(&row);
    remaining = remaining > row.byte_size ? remaining - row.byte_size : 0;
  }
  PoolEvictionOutcome out;
  std::set<std::string> touched;
  for (const auto& [ns, group] : victims) {
    auto index = indexes.find(ns);
    if (index == indexes.end()) {
      common::log(LogLevel::Warn, kTarget, "evict_pool_lru_until: no open index handle; skipping namespace",
                  {{"namespace", ns}});
      continue;
    }
    for (const PoolRow* row : group) {
      // The file goes before its row here. If the row delete then fails, the row names a missing
      // file, which prune_missing can clear later.
      if (auto own = own_block_file(index->second.folder_, row->hash, row->path)) {
        std::error_code rm;
        // remove also returns false for a file that was already gone, without setting an error;
        // only a real error is logged, and the row is deleted in either case.
        if (!fs::remove(*own, rm) && rm)
          common::log(LogLevel::Warn, kTarget, "evict_pool_lru_until: .kvb remove failed (continuing)",
                      {{"path", own->string()}, {"error", rm.message()}});
      }
      auto deleted = delete_row(index->second.db_, row->hash, row->layout_key);
      if (!deleted.ok()) {
        common::log(LogLevel::Warn, kTarget, "evict_pool_lru_until: index delete failed (continuing)",
                    {{"namespace", ns}, {"hash", row->hash}, LogField::number("layout_key", row->layout_key),
                     {"error", deleted.error().text()}});
        // A row that stays is not counted, so the outcome covers deleted rows only.
        continue;
      }
      // Adds the size stored in the row, not one measured on disk, and stops at UINT64_MAX like
      // the pool total.
      out.bytes_freed = row->byte_size > UINT64_MAX - out.bytes_freed ? UINT64_MAX : out.bytes_freed + row->byte_size;
      ++out.blocks_evicted;
      touched.insert(ns);
    }
  }
  out.namespaces_touched = touched.size();
  common::log(LogLevel::Info, kTarget, "cross-namespace SSD pool LRU eviction complete",
              {{"event", "ssd_pool_lru_eviction"}, LogField::number("bytes_freed", out.bytes_freed),
               LogField::number("blocks_evicted", out.blocks_evicted),
               LogField::number("namespaces_touched", out.namespaces_touched),
               LogField::number("pool_bytes_before", pool_bytes),
               LogField::number("pool_bytes_after", pool_bytes > out.bytes_freed ? pool_bytes - out.bytes_freed : 0),
               LogField::number("global_budget_bytes", global_budget_bytes)});
  return out;
}

}  // namespace tessel::kv_ssd
