/*
 * Brings a SQLite metrics file up to the current schema by running numbered SQL steps in ascending
 * order. The file's own user_version tells how far it has come: run_pending skips the steps at or
 * below it and runs each later one in a transaction of its own, together with the new version
 * number. A failing step therefore leaves the file at the last step that finished, and the next
 * call goes on from there. Step 1 is followed by the provenance rows, and the result counts the
 * steps this call applied itself.
 */
#include "tessel/metrics/migrate.h"

#include <array>
#include <string>
#include <string_view>

namespace tessel::metrics {
namespace {

// The version is the value user_version takes once the sql has run.
struct Migration {
  uint32_t version;
  std::string_view sql;
};

// IF NOT EXISTS lets this step run on a file that already holds these tables while its
// user_version is still 0. In the view, lower_better values are negated so that one descending
// order serves both directions: of 3 and 5, -3 sorts before -5 and 3 wins, while for higher_better
// 12 sorts before 10.
constexpr std::string_view kMigration001 = R"sql(
-- Provenance of the file.
CREATE TABLE IF NOT EXISTS schema_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- One row per distinct prompt body, keyed by the SHA-256 of its canonical text.
CREATE TABLE IF NOT EXISTS prompts (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    sha256         TEXT    NOT NULL UNIQUE,
    name           TEXT    NOT NULL,
    body           TEXT    NOT NULL,
    tokens_approx  INTEGER,
    first_seen_utc TEXT    NOT NULL,
    notes          TEXT
);
CREATE INDEX IF NOT EXISTS prompts_name_idx ON prompts(name);

-- Append-only ground truth: one row per measured metric of a run. The cell columns form
-- no key; unknown benchmark settings stay NULL.
CREATE TABLE IF NOT EXISTS observations (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    backend         TEXT    NOT NULL,
    model_namespace TEXT    NOT NULL,
    model           TEXT    NOT NULL,
    weight_quant    TEXT    NOT NULL,
    kv_quant        TEXT    NOT NULL,
    ctx_max         INTEGER NOT NULL,
    prompt_id       INTEGER NOT NULL REFERENCES prompts(id),
    metric          TEXT    NOT NULL,
    value           REAL    NOT NULL,
    unit            TEXT    NOT NULL,
    direction       TEXT    NOT NULL CHECK (direction IN ('higher_better', 'lower_better')),
    run_id          TEXT    NOT NULL,
    ts_utc          TEXT    NOT NULL,
    git_sha         TEXT,
    build_profile   TEXT,
    backend_version TEXT,
    hardware_tag    TEXT    NOT NULL,
    prompt_tokens   INTEGER,
    max_tokens      INTEGER,
    temperature     REAL,
    seed            INTEGER,
    n_warmups       INTEGER,
    n_measure       INTEGER,
    output_first_64 TEXT,
    decode_stddev   REAL,
    notes           TEXT,
    description     TEXT,
    inserted_utc    TEXT    NOT NULL,
    inserted_by     TEXT    NOT NULL
);
CREATE INDEX IF NOT EXISTS obs_cell_idx ON observations(
    backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, metric);
CREATE INDEX IF NOT EXISTS obs_metric_idx   ON observations(metric);
CREATE INDEX IF NOT EXISTS obs_ts_idx       ON observations(ts_utc);
CREATE INDEX IF NOT EXISTS obs_git_sha_idx  ON observations(git_sha);
CREATE INDEX IF NOT EXISTS obs_run_id_idx   ON observations(run_id);
CREATE INDEX IF NOT EXISTS obs_backend_idx  ON observations(backend);
CREATE INDEX IF NOT EXISTS obs_inserted_idx ON observations(inserted_utc);

-- The champion of every cell: the best value by the row's direction, the newest ts_utc
-- winning a tie. Rows of the other direction rank after, since NULLs sort last descending.
CREATE VIEW IF NOT EXISTS bests AS
WITH ranked AS (
    SELECT o.*,
           ROW_NUMBER() OVER (
               PARTITION BY backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, metric
               ORDER BY
                   CASE WHEN direction = 'higher_better' THEN  value END DESC,
                   CASE WHEN direction = 'lower_better'  THEN -value END DESC,
                   ts_utc DESC
           ) AS rn
    FROM observations o
)
SELECT * FROM ranked WHERE rn = 1;
)sql";

// The run_id here is plain text without a foreign key, so events can be stored for a run that has
// no row in observations.
constexpr std::string_view kMigration002 = R"sql(
-- Runtime events written by the event recorder, one row per event.
CREATE TABLE IF NOT EXISTS events (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id     TEXT NOT NULL,
    ts_utc     TEXT NOT NULL,
    model_path TEXT NOT NULL,
    quant_mode TEXT NOT NULL,
    stage      TEXT NOT NULL,
    op         TEXT NOT NULL,
    value_unit TEXT NOT NULL,
    value      REAL NOT NULL,
    notes      TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS events_run_id_idx ON events(run_id);
CREATE INDEX IF NOT EXISTS events_op_idx     ON events(op);
CREATE INDEX IF NOT EXISTS events_ts_idx     ON events(ts_utc);
)sql";

// ADD COLUMN has no IF NOT EXISTS form, so this step relies on the version check in run_pending.
// The columns are nullable and without a default: events written earlier read as NULL.
constexpr std::string_view kMigration003 =
    "ALTER TABLE events ADD COLUMN backend_version TEXT;\n"
    "ALTER TABLE events ADD COLUMN build_profile   TEXT;\n";

// A file at version 3 gets this one column and nothing else.
constexpr std::string_view kMigration004 = "ALTER TABLE events ADD COLUMN mlx_nax TEXT;\n";

// The rows must stay in ascending order. If 3 stood before 2, the file would be at version 3 when
// 2 came up, and the check under the lock would skip 2 for good.
constexpr std::array<Migration, 4> kMigrations = {{
    {1, kMigration001},
    {2, kMigration002},
    {3, kMigration003},
    {4, kMigration004},
}};
// Adding a step without raising kSchemaVersion, or raising it without a step, fails to compile.
static_assert(kMigrations.back().version == kSchemaVersion);

// Provenance of a new file; every value is bound, the creation time being the only one
// that varies.
Result<void> write_provenance(Connection& conn) {
  // Kept in a named local because the values array holds just a view of it until the statement has
  // run.
  const std::string created = TRY(now_iso8601());
  // OR IGNORE keeps a row whose key is already there, so an earlier creation time is not
  // overwritten.
  auto stmt = TRY(conn.prepare(
      "INSERT OR IGNORE INTO schema_meta(key, value) VALUES (?1, ?2), (?3, ?4), (?5, ?6), (?7, ?8), (?9, ?10)"));
  const std::array<std::string_view, 10> values = {
      "schema_version", "1",          "created_utc",  created,       "created_by", "tessel-metrics@0.3.0",
      "hardware_tag",   "m5_max_128gb", "default_namespace", "mlx-community"};
  // SQLite numbers parameters from 1, hence i + 1: the ten entries fill ?1 to ?10, keys at the odd
  // numbers and their values at the even ones.
  for (size_t i = 0; i < values.size(); ++i) TRY_VOID(stmt.bind(static_cast<int>(i + 1), values[i]));
  TRY_VOID(stmt.run());
  return {};
}

// SQLite keeps this number in the file header and starts it at 0, so on a new file every migration
// is pending.
Result<uint32_t> user_version(Connection& conn) {
  auto stmt = TRY(conn.prepare("PRAGMA user_version"));
  if (!TRY(stmt.step())) return common::fail(Error(common::sqlite::Error{SQLITE_ERROR, "user_version returned no row"}));
  const int64_t version = stmt.int64(0);
  // The range is checked before the cast: -1 would otherwise become 4294967295 and make all
  // migrations look applied.
  if (version < 0 || version > int64_t{UINT32_MAX})
    return common::fail(Error(common::sqlite::Error{
        SQLITE_MISMATCH, "user_version " + std::to_string(version) + " is out of range for u32"}));
  return static_cast<uint32_t>(version);
}

}  // namespace

// A file whose version is higher than the last step here is left as it is, and the result is 0.
Result<uint32_t> run_pending(Connection& conn) {
  // Read without a lock first, so opening a file that is already current takes no write lock.
  const uint32_t stored = TRY(user_version(conn));
  uint32_t applied = 0;
  for (const Migration& migration : kMigrations) {
    if (migration.version <= stored) continue;
    // The write lock is taken before the version is read again, so that two processes
    // opening a fresh file at once apply each migration once: the second one finds the
    // version already moved and skips it (ALTER TABLE could not run twice).
    auto ran = common::sqlite::transaction(
        conn,
        [&]() -> Result<bool> {
          if (TRY(user_version(conn)) >= migration.version) return false;
          // The step and its version number belong to one transaction, and user_version rolls back
          // with it. A failure in either leaves neither behind.
          TRY_VOID(conn.exec(migration.sql));
          // A pragma takes no parameters; the number is the migration's own constant.
          TRY_VOID(conn.exec("PRAGMA user_version = " + std::to_string(migration.version) + ";"));
          return true;
        },
        "BEGIN IMMEDIATE");
    // False means that another connection applied the step in the meantime; it is not counted
    // here.
    if (!TRY(std::move(ran))) continue;
    // Reached just by the caller that applied step 1 itself, after that step's transaction has
    // ended.
    if (migration.version == 1) TRY_VOID(write_provenance(conn));
    ++applied;
  }
  return applied;
}

}  // namespace tessel::metrics
