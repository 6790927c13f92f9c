// `metrics backup` and `metrics restore`: whole-database copies through VACUUM INTO, pruning of
// old backups, and replacing the database by a backup with a snapshot of the current one.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "metrics_shared.h"
#include "tessel/core/paths.h"

namespace tessel::commands::metrics_cmd {
namespace {

fs::path default_backups_dir() { return paths::metrics_dir() / "backups"; }

CommandResult<fs::path> create_default_backups_dir() {
  const fs::path folder = default_backups_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail(CommandError::caused("create metrics/backups", ec.message()));
  return folder;
}

// The destination goes in as a bound value, so that whatever the path holds (quotes
// included) it names exactly that file.
common::sqlite::SqlResult<void> vacuum_into(metrics::Connection& conn, const fs::path& destination) {
  auto stmt = TRY(conn.prepare("VACUUM INTO ?1"));
  TRY_VOID(stmt.bind(1, destination.native()));
  return stmt.run();
}

struct BackupFile {
  fs::path path;
  struct timespec mtime {};
};

bool newer(const BackupFile& a, const BackupFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

// Keeps the newest `keep` files named runs-*.db beside the new backup, which always stays and
// counts among them wherever its time puts it.
CommandResult<void> prune_backups(const fs::path& destination, uint64_t keep) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) return common::fail(CommandError::caused("read backups dir " + folder.string(), ec.message()));

  std::vector<BackupFile> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name) || !name.starts_with("runs-") || it->path().extension() != ".db")
      continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    candidates.push_back({folder / it->path().filename(), info.st_mtim});
  }
  std::stable_sort(candidates.begin(), candidates.end(), newer);

  uint64_t counted = 0;
  for (const BackupFile& file : candidates) {
    // The listing names files in the destination's own folder, so its name alone tells it.
    if (file.path.filename() == destination.filename() || counted < keep) {
      ++counted;
      continue;
    }
    std::error_code remove_ec;
    fs::remove(file.path, remove_ec);
    if (remove_ec)
      return common::fail(
          CommandError::caused("delete old backup " + file.path.string(), remove_ec.message()));
    print_out("pruned old backup " + file.path.string() + "\n");
  }
  return {};
}

fs::path sidecar(const fs::path& db, std::string_view suffix) {
  fs::path path = db;
  path += std::string(suffix);
  return path;
}

// The first free snapshot name for this stamp in the backups folder.
fs::path snapshot_path(const fs::path& folder, const std::string& stamp) {
  fs::path path = folder / ("pre-restore-" + stamp + ".db");
  for (uint32_t n = 1; path_exists(path); ++n)
    path = folder / ("pre-restore-" + stamp + "-" + std::to_string(n) + ".db");
  return path;
}

// Merges the write-ahead log into the file and empties it; a log another connection still
// reads from cannot be merged.
CommandResult<void> merge_log(metrics::Connection& conn, const fs::path& db) {
  const std::string context = "checkpoint current DB at " + db.string();
  auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint.ok()) return common::fail(store_error(context, checkpoint.error()));
  auto stepped = checkpoint->step();
  if (!stepped.ok()) return common::fail(store_error(context, stepped.error()));
  if (stepped.value() && checkpoint->int64(0) != 0)
    return common::fail(
        CommandError("the current DB at " + db.string() +
                     " is in use by another connection (its write-ahead log cannot be merged); "
                     "close it and restore again"));
  return {};
}

// Copies the current database into the snapshot after merging its write-ahead log, and
// closes it, so that no log of the old contents is left beside the file to be replaced.
CommandResult<void> snapshot_current(const fs::path& db, const fs::path& snapshot) {
  {
    metrics::Connection conn = TRY(open_db(db));
    TRY_VOID(merge_log(conn, db));
    auto copied = vacuum_into(conn, snapshot);
    if (!copied.ok())
      return common::fail(store_error("snapshot current DB to " + snapshot.string(), copied.error()));
  }
  print_out("snapshotted current DB to " + snapshot.string() + "\n");
  return {};
}

// The last connection to close removes the -wal and -shm files; files still there belong to
// a connection of another process, whose log would be applied to the restored file.
CommandResult<void> check_no_log_left(const fs::path& db, bool had_db) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path file = sidecar(db, suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (had_db)
      return common::fail(CommandError("the current DB at " + db.string() +
                                       " is still open in another process (" + file.string() +
                                       " remains); close it and restore again"));
    // Left behind by a database that is gone: nobody holds it.
    fs::remove(file, ec);
    if (ec) return common::fail(CommandError::caused("remove stale " + file.string(), ec.message()));
  }
  return {};
}

}  // namespace

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Backup& backup) {
  fs::path destination;
  if (backup.out) {
    destination = *backup.out;
  } else {
    const std::string stamp = file_stamp();
    destination = TRY(create_default_backups_dir()) / ("runs-" + stamp + ".db");
  }
  if (const fs::path parent = destination.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return common::fail(CommandError::caused("create backup parent dir " + parent.string(), ec.message()));
  }
  {
    metrics::Connection conn = TRY(open_db(db));
    auto copied = vacuum_into(conn, destination);
    if (!copied.ok()) return common::fail(store_error("VACUUM INTO " + destination.string(), copied.error()));
  }
  print_out("wrote backup to " + destination.string() + "\n");
  if (backup.keep) TRY_VOID(prune_backups(destination, *backup.keep));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Restore& restore) {
  if (!path_exists(restore.from))
    return common::fail(CommandError("restore source not found: " + restore.from.string()));
  const std::string stamp = file_stamp();
  const fs::path snapshot = snapshot_path(TRY(create_default_backups_dir()), stamp);

  const bool had_db = path_exists(db);
  if (had_db) {
    TRY_VOID(snapshot_current(db, snapshot));
  } else {
    print_out("no current DB at " + db.string() + " \u2014 nothing to snapshot\n");
  }
  TRY_VOID(check_no_log_left(db, had_db));

  fs::path staging = db;
  staging.replace_extension("tmp");
  std::error_code ec;
  fs::copy_file(restore.from, staging, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return common::fail(
        CommandError::caused("copy " + restore.from.string() + " \u2192 " + staging.string(), ec.message()));
  fs::rename(staging, db, ec);
  if (ec)
    return common::fail(
        CommandError::caused("rename " + staging.string() + " \u2192 " + db.string(), ec.message()));
  print_out("restored from " + restore.from.string() + "; previous DB snapshotted to " + snapshot.string() +
            "\n");
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
