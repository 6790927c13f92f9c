/*
 * Checks a metrics database for damage, outdated schema, unknown values, wrong labels, stale
 * prompts and missing measurements. The doctor action opens the database and runs the checks in a
 * fixed order on one connection; most of them read their rows through sweep, print their own
 * findings and add to a shared Counts. A finding lets the later checks run, whereas a query that
 * cannot be carried out ends the command at once. Only errors make the final result a failure;
 * warnings are just totalled. The file also supplies the coverage matrix and the prompt digest
 * that two of the checks compare against.
 */
#include "tessel/cli/commands/metrics_doctor.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/json_record.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "metrics_shared.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/prompts.h"
#include "tessel/metrics/registry.h"

namespace tessel::commands::metrics_cmd {
namespace {

using common::sqlite::Statement;

// The KV settings whose fidelity the external skerry CI has validated.
constexpr std::array<std::string_view, 3> kSkerryValidatedKv = {"none", "k8v8", "k4v4"};

// Both members are views, so the names and lists they refer to must outlive the static table built
// below.
struct WhitelistColumn {
  std::string_view column;
  std::span<const std::string_view> allowed;
};

// The column names are spliced into SQL text by check_whitelists, because SQL parameters can stand
// for values but not for identifiers. They must therefore stay fixed names from the program.
const std::array<WhitelistColumn, 3>& whitelist_columns() {
  static const std::array<WhitelistColumn, 3> columns = {{
      {"backend", metrics::kAllowedBackends},
      {"model_namespace", metrics::kModelNamespaces},
      {"weight_quant", metrics::kAllowedWeightQuants},
  }};
  return columns;
}

// "'a'{sep}'b'…": values for an IN list. The values are the program's own constants.
template <class Names>
std::string quoted_list(const Names& names, std::string_view separator) {
  // The names none and k8v8 with the separator ", " give 'none', 'k8v8'. Quotes inside a name are
  // not doubled, so a name containing an apostrophe would end its literal early.
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += separator;
    list += "'" + std::string(name) + "'";
  }
  return list;
}

enum class Col : uint8_t { Text, Int };
using Value = std::variant<std::string, int64_t>;
using Row = std::vector<Value>;

// std::get throws if the variant holds the other type, so the accessor used for a column must
// agree with the Col list that was passed to sweep.
const std::string& text_of(const Row& row, size_t col) { return std::get<std::string>(row[col]); }
int64_t int_of(const Row& row, size_t col) { return std::get<int64_t>(row[col]); }

// The storage class is tested before reading because SQLite's column accessors would otherwise
// convert silently, for example text to the integer 0. A NULL matches neither type and comes back
// as an error too.
common::sqlite::SqlResult<Value> column_value(const Statement& stmt, int col, Col type) {
  const int actual = stmt.column_type(col);
  if (type == Col::Text && actual == SQLITE_TEXT) return Value(stmt.text(col));
  if (type == Col::Int && actual == SQLITE_INTEGER) return Value(stmt.int64(col));
  return common::fail(common::sqlite::Error{
      SQLITE_MISMATCH,
      "column " + std::to_string(col) + " is not " + (type == Col::Text ? "text" : "an integer")});
}

// Every row of a statement, its failures under "prepare {what}", "query {what}" (the first
// step) and "collect {what}" (later steps and the columns).
CommandResult<std::vector<Row>> sweep(metrics::Connection& conn, std::string_view sql,
                                      std::vector<Col> columns, const std::string& what) {
  // The columns list must follow the order of the select list, and its length decides how many
  // columns are read. Rows are copied into memory in full, so callers can write to the same table
  // while walking them, with no read cursor left open.
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) return common::fail(CommandError::caused("prepare " + what, stmt.error().message));
  std::vector<Row> rows;
  // The flag is true for the first step alone, where SQLite begins executing the query; it picks
  // the wording of the error.
  for (bool first = true;; first = false) {
    auto stepped = stmt->step();
    if (!stepped.ok())
      return common::fail(
          CommandError::caused((first ? "query " : "collect ") + what, stepped.error().message));
    if (!stepped.value()) return rows;
    Row row;
    for (size_t col = 0; col < columns.size(); ++col) {
      auto value = column_value(stmt.value(), static_cast<int>(col), columns[col]);
      if (!value.ok()) return common::fail(CommandError::caused("collect " + what, value.error().message));
      row.push_back(std::move(value).value());
    }
    rows.push_back(std::move(row));
  }
}

// The two totals count differently. An error mostly stands for one failed check or column however
// many rows are bad, except in check_labels, which counts each wrong metric and label pair;
// warnings count single findings.
struct Counts {
  uint32_t errors = 0;
  uint32_t warnings = 0;
};

// The status line that ends a check whose findings are warnings: its ok line, or the total
// found ("[warn] {found}{what}"), which adds to the warnings.
void close_warning_check(uint32_t found, std::string_view ok_line, std::string_view what, Counts& counts) {
  // The text in what follows the number directly and so has to begin with a space: 3 found gives
  // "[warn] 3 coverage gap(s)" and so on, and adds 3 to the warnings.
  if (found == 0) {
    print_out(std::string(ok_line) + "\n");
    return;
  }
  print_out("[warn] " + std::to_string(found) + std::string(what) + "\n");
  counts.warnings += found;
}

// Only the first row is read. SQLite answers with the single row "ok" when it finds nothing, so
// any other text is a problem report; it counts as one error and the remaining checks still run.
CommandResult<void> check_integrity(metrics::Connection& conn, Counts& counts) {
  const std::string context = "PRAGMA integrity_check";
  auto stmt = conn.prepare("PRAGMA integrity_check");
  if (!stmt.ok()) return common::fail(CommandError::caused(context, stmt.error().message));
  auto stepped = stmt->step();
  if (!stepped.ok()) return common::fail(CommandError::caused(context, stepped.error().message));
  if (!stepped.value()) return common::fail(CommandError::caused(context, "no result row"));
  auto first = column_value(stmt.value(), 0, Col::Text);
  if (!first.ok()) return common::fail(CommandError::caused(context, first.error().message));
  const std::string& verdict = std::get<std::string>(first.value());
  if (verdict == "ok") {
    print_out("[ok] integrity_check: ok\n");
  } else {
    print_err("[FAIL] integrity_check returned: " + verdict + "\n");
    ++counts.errors;
  }
  return {};
}

CommandResult<void> check_foreign_keys(metrics::Connection& conn, Counts& counts) {
  const auto rows = TRY(sweep(conn, "PRAGMA foreign_key_check", {Col::Text, Col::Int}, "foreign_key_check"));
  if (rows.empty()) {
    print_out("[ok] foreign_key_check: no violations\n");
    return {};
  }
  std::string listed;
  for (const Row& row : rows)
    listed += (listed.empty() ? "" : ", ") + text_of(row, 0) + ":" + std::to_string(int_of(row, 1));
  print_err("[FAIL] foreign_key_check violations: " + listed + "\n");
  ++counts.errors;
  return {};
}

// Brings an older schema up to date whether or not --fix was given.
CommandResult<void> check_schema_version(metrics::Connection& conn) {
  const std::string context = "PRAGMA user_version";
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt.ok()) return common::fail(CommandError::caused(context, stmt.error().message));
  auto stepped = stmt->step();
  if (!stepped.ok()) return common::fail(CommandError::caused(context, stepped.error().message));
  // A missing row or a non-integer becomes -1, so that the range test below rejects it together
  // with genuine negative values.
  const int64_t version = stepped.value() && stmt->column_type(0) == SQLITE_INTEGER ? stmt->int64(0) : -1;
  if (version < 0 || version > int64_t{UINT32_MAX})
    return common::fail(CommandError::caused(context, "the version is not an unsigned 32-bit integer"));
  const std::string latest = std::to_string(metrics::kSchemaVersion);
  // A version above the latest one known here also passes as current, and no migration is
  // attempted.
  if (version >= metrics::kSchemaVersion) {
    print_out("[ok] schema version: v" + std::to_string(version) + " (current)\n");
    return {};
  }
  print_out("[migrate] schema at v" + std::to_string(version) + ", latest v" + latest +
            " \u2014 applying pending migrations\n");
  // Migrating is not a finding and leaves the counts alone, but a migration that fails ends the
  // command.
  auto applied = metrics::run_pending(conn);
  if (!applied.ok()) return common::fail(store_error("run_pending migrations", applied.error()));
  print_out("[ok] applied " + std::to_string(applied.value()) + " migration(s); schema now at v" + latest +
            "\n");
  return {};
}

// Three kinds of whitelist are checked: fixed lists for the columns of whitelist_columns, the
// canonicalizer for kv_quant, and the registry for metric names. Each column adds at most one
// error, so five observations with an unknown backend print five lines but raise the count by one.
CommandResult<void> check_whitelists(metrics::Connection& conn, Counts& counts) {
  for (const WhitelistColumn& entry : whitelist_columns()) {
    const std::string column(entry.column);
    // Selecting the id along with the value makes each observation its own row, so every offender
    // is named. A NULL is not returned, since NOT IN yields NULL for it.
    const auto rows = TRY(sweep(conn,
                                "SELECT DISTINCT " + column + ", id FROM observations WHERE " + column +
                                    " NOT IN (" + quoted_list(entry.allowed, ",") + ")",
                                {Col::Text, Col::Int}, "whitelist sweep for " + column));
    for (const Row& row : rows)
      print_err("[FAIL] whitelist " + column + ": unknown value '" + text_of(row, 0) +
                "' (observation id=" + std::to_string(int_of(row, 1)) + ")\n");
    if (rows.empty()) {
      print_out("[ok] whitelist " + column + ": all values recognized\n");
    } else {
      ++counts.errors;
    }
  }

  // The test for kv_quant is a function and not a list, so SQL cannot filter the rows. Each
  // distinct value is fetched once with its lowest observation id, and a bad value shared by many
  // rows prints a single line.
  const auto kv_rows =
      TRY(sweep(conn, "SELECT DISTINCT kv_quant, MIN(id) FROM observations GROUP BY kv_quant",
                {Col::Text, Col::Int}, "kv_quant validation sweep"));
  bool kv_rejected = false;
  for (const Row& row : kv_rows) {
    if (metrics::canonicalize_kv_quant(text_of(row, 0)).ok()) continue;
    kv_rejected = true;
    print_err("[FAIL] whitelist kv_quant: unknown value '" + text_of(row, 0) +
              "' (observation id=" + std::to_string(int_of(row, 1)) + ")\n");
  }
  if (kv_rejected) {
    ++counts.errors;
  } else {
    print_out("[ok] whitelist kv_quant: all values recognized\n");
  }

  // These views point at the registry's own names and are needed only while the IN list is being
  // built.
  std::vector<std::string_view> names;
  for (const metrics::MetricSpec& spec : metrics::METRIC_REGISTRY) names.push_back(spec.name);
  const auto metric_rows = TRY(sweep(
      conn,
      "SELECT DISTINCT metric, id FROM observations WHERE metric NOT IN (" + quoted_list(names, ",") + ")",
      {Col::Text, Col::Int}, "metric whitelist sweep"));
  for (const Row& row : metric_rows)
    print_err("[FAIL] whitelist metric: unknown value '" + text_of(row, 0) +
              "' (observation id=" + std::to_string(int_of(row, 1)) + ")\n");
  if (metric_rows.empty()) {
    print_out("[ok] whitelist metric: all values recognized\n");
  } else {
    ++counts.errors;
  }
  return {};
}

// One label column of observations against the registry: direction or unit.
struct LabelCheck {
  std::string_view column;  // also the word in the lines
  std::string_view ok_line;
  // Gives the label the registry prescribes; a plain function pointer, so only functions or
  // lambdas without captures fit.
  std::string (*expected)(const metrics::MetricUnit&);
};

std::string expected_direction(const metrics::MetricUnit& spec) {
  return std::string(metrics::direction_text(spec.direction));
}
std::string expected_unit(const metrics::MetricUnit& spec) { return std::string(spec.unit); }

// Compares one label per group of metric and stored value, not per row. If a metric has 40 rows
// with the right unit and 2 with a wrong one, the query gives two groups, and only the second is
// reported, with a count of 2.
CommandResult<void> check_labels(metrics::Connection& conn, const LabelCheck& check, bool fix,
                                 Counts& counts) {
  const std::string column(check.column);
  const auto rows =
      TRY(sweep(conn, "SELECT metric, " + column + ", COUNT(*) FROM observations GROUP BY metric, " + column,
                {Col::Text, Col::Text, Col::Int}, column + " check"));
  bool mismatched = false;
  for (const Row& row : rows) {
    const std::string& metric = text_of(row, 0);
    const std::string& stored = text_of(row, 1);
    const std::string count = std::to_string(int_of(row, 2));
    auto spec = metrics::lookup(metric);
    if (!spec.ok()) continue;  // reported by the metric-name sweep
    const std::string expected = check.expected(spec.value());
    if (stored == expected) continue;
    mismatched = true;
    print_err("[FAIL] " + column + " mismatch for metric '" + metric + "': got '" + stored + "', expected '" +
              expected + "' (" + count + " row(s))\n");
    if (fix) {
      // The lambda gives TRY a function to return from with a plain SQL error, to which the caller
      // then adds the column and metric. Matching on the stored label as well as the metric limits
      // the update to the group just reported.
      auto update = [&]() -> common::sqlite::SqlResult<void> {
        auto stmt = TRY(conn.prepare("UPDATE observations SET " + column + " = ?1 WHERE metric = ?2 AND " +
                                     column + " = ?3"));
        TRY_VOID(stmt.bind(1, expected));
        TRY_VOID(stmt.bind(2, metric));
        TRY_VOID(stmt.bind(3, stored));
        return stmt.run();
      };
      if (auto done = update(); !done.ok())
        return common::fail(
            CommandError::caused("fix " + column + " for metric '" + metric + "'", done.error().message));
      print_out("[fix] corrected " + column + " for '" + metric + "' (" + count + " row(s))\n");
    }
    // Counted with or without the fix, so a run that corrected labels still ends in failure; the
    // next run finds those labels matching.
    ++counts.errors;
  }
  if (!mismatched) print_out(std::string(check.ok_line) + "\n");
  return {};
}

// The digests of the prompt files in the working folder's "prompts" folder.
CommandResult<std::unordered_set<std::string>> prompt_digests() {
  std::unordered_set<std::string> digests;
  const fs::path folder = "prompts";
  std::error_code ec;
  // Without a prompts folder the set is empty, and check_stale_prompts then reports every prompt
  // that observations refer to. The path is relative, so the result depends on where the command
  // is started.
  if (!fs::is_directory(folder, ec)) return digests;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::fail(CommandError::caused("read dir " + folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(CommandError::caused("read dir entry", ec.message()));
    const fs::path path = folder / it->path().filename();
    const std::string extension = path.extension().string();
    if (extension != ".json") continue;
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok())
      return common::fail(CommandError::caused("read prompt file " + path.string(), bytes.error().message()));
    // A JSON file that yields no digest is passed over, since it need not be a prompt; a file that
    // cannot be read has already failed the check above.
    if (auto digest = prompt_file_sha256(bytes.value())) digests.insert(std::move(*digest));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without running
  // its body again. This test is what catches that error; without it a partial set would pass as
  // complete.
  if (ec) return common::fail(CommandError::caused("read dir entry", ec.message()));
  return digests;
}

// Prompts are matched by content digest and not by name: renaming a file changes nothing, while
// editing its prompt body makes the recorded prompt stale. Prompts that no observation refers to
// are left out.
CommandResult<void> check_stale_prompts(metrics::Connection& conn, Counts& counts) {
  const auto digests = TRY(prompt_digests());
  const auto rows = TRY(sweep(conn,
                              "SELECT p.id, p.name, p.sha256 FROM prompts p WHERE p.id IN "
                              "(SELECT DISTINCT prompt_id FROM observations)",
                              {Col::Int, Col::Text, Col::Text}, "stale-prompt check"));
  uint32_t stale = 0;
  for (const Row& row : rows) {
    if (digests.contains(text_of(row, 2))) continue;
    print_err("[WARN] stale prompt: id=" + std::to_string(int_of(row, 0)) + " name='" + text_of(row, 1) +
              "' sha256=" + text_of(row, 2) + " not found in prompts/*.json\n");
    ++stale;
  }
  close_warning_check(stale, "[ok] stale-prompt check: no stale prompts detected",
                      " stale prompt(s) referenced from observations", counts);
  return {};
}

// Looks for pairs the matrix marks Yes that have no observation at all; one row is enough to
// satisfy a pair. Pairs with another level are skipped, because no measurement is expected of
// them.
CommandResult<void> check_coverage(metrics::Connection& conn, Counts& counts) {
  // Prepared once and reused for each pair. A failure to prepare is not tested here but inside the
  // lambda, so it is reported with the first pair that needs the statement.
  auto stmt = conn.prepare("SELECT COUNT(*) FROM observations WHERE backend = ?1 AND metric = ?2");
  uint32_t gaps = 0;
  for (const CoverageRow& row : coverage_matrix()) {
    if (row.level != Coverage::Yes) continue;
    auto count = [&]() -> common::sqlite::SqlResult<int64_t> {
      if (!stmt.ok()) return common::fail(stmt.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the binds on each round.
      TRY_VOID(stmt->reset());
      TRY_VOID(stmt->bind(1, row.backend));
      TRY_VOID(stmt->bind(2, row.metric));
      // COUNT(*) without GROUP BY always produces exactly one row, so whether the step found a row
      // need not be looked at.
      TRY(stmt->step());
      return stmt->int64(0);
    }();
    if (!count.ok())
      return common::fail(CommandError::caused("coverage-gap query for backend='" + std::string(row.backend) +
                                                   "' metric='" + std::string(row.metric) + "'",
                                               count.error().message));
    if (count.value() != 0) continue;
    print_err("[warn] coverage gap: backend='" + std::string(row.backend) + "' metric='" +
              std::string(row.metric) + "' expected (Coverage::Yes) but 0 rows in observations\n");
    ++gaps;
  }
  close_warning_check(gaps, "[ok] coverage matrix: all Coverage::Yes metrics have at least one row",
                      " coverage gap(s) \u2014 metrics expected but not yet recorded", counts);
  return {};
}

// Reads the bests and not the raw observations, so an unvalidated setting shows up only once it
// holds a champion cell. Each distinct combination of namespace, model and both quantizations is
// one warning.
CommandResult<void> check_skerry_kv(metrics::Connection& conn, Counts& counts) {
  const auto rows = TRY(sweep(
      conn,
      "SELECT DISTINCT model_namespace, model, weight_quant, kv_quant FROM bests WHERE kv_quant "
      "NOT IN (" +
          quoted_list(kSkerryValidatedKv, ", ") + ") ORDER BY model_namespace, model, weight_quant, kv_quant",
      {Col::Text, Col::Text, Col::Text, Col::Text}, "skerry-kv-quant check"));
  for (const Row& row : rows)
    print_err("[warn] skerry-unvalidated kv_quant: model_namespace='" + text_of(row, 0) + "' model='" +
              text_of(row, 1) + "' weight_quant='" + text_of(row, 2) + "' kv_quant='" + text_of(row, 3) +
              "' \u2014 fidelity/PPL unverified by skerry CI; hand-validate before trusting as champion (see "
              "docs/research/F17-skerry-fidelity-scope.md)\n");
  close_warning_check(static_cast<uint32_t>(rows.size()),
                      "[ok] skerry-kv-quant: all champion cells use skerry-validated kv_quant",
                      " champion cell(s) use skerry-unvalidated kv_quant (not an error \u2014 hand-validate)",
                      counts);
  return {};
}

// Builds the matrix: tessel reports every metric but perplexity's, the other backends the
// first fifteen, each with the levels below where Yes does not hold.
std::vector<CoverageRow> build_coverage_matrix() {
  constexpr std::array<std::string_view, 5> kPerplexity = {
      "ppl_wikitext2", "ppl_mean_nll", "ppl_scored_tokens", "ppl_windows", "ppl_score_ms"};
  struct Exception {
    std::string_view backend, metric;
    Coverage level;
  };
  constexpr Coverage NA = Coverage::NotApplicable;
  // Lists only the departures from Yes. An entry takes effect only if its metric is also among
  // those added for that backend below; a misspelled name would be ignored without notice.
  static constexpr std::array<Exception, 18> kExceptions = {{
      {"tessel", "task_pass_at_1", NA},
      {"mlx_lm", "kv_cache_bytes", NA},
      {"mlx_lm", "task_pass_at_1", NA},
      {"paroquant", "kv_cache_bytes", NA},
      {"paroquant", "task_pass_at_1", NA},
      {"omlx", "kv_cache_bytes", Coverage::Unsupported},
      {"omlx", "task_pass_at_1", NA},
      {"llama_cpp", "overall_tps", NA},
      {"llama_cpp", "ttft_warm_ms", NA},
      {"llama_cpp", "ttft_cold_ms", NA},
      {"llama_cpp", "itl_p50_ms", NA},
      {"llama_cpp", "itl_p95_ms", NA},
      {"llama_cpp", "metal_peak_alloc_mb", NA},
      {"llama_cpp", "kv_cache_bytes", NA},
      {"llama_cpp", "task_pass_at_1", NA},
      {"ollama", "metal_peak_alloc_mb", NA},
      {"ollama", "kv_cache_bytes", NA},
      {"ollama", "task_pass_at_1", NA},
  }};
  // The first match decides and no match means Yes: omlx with kv_cache_bytes gives Unsupported,
  // whereas tessel with kv_cache_bytes has no entry and gives Yes.
  auto level_of = [&](std::string_view backend, std::string_view metric) {
    for (const Exception& e : kExceptions)
      if (e.backend == backend && e.metric == metric) return e.level;
    return Coverage::Yes;
  };
  std::vector<CoverageRow> rows;
  // A metric newly added to the registry is expected of tessel at once, and reported as a gap
  // until recorded, unless it is named in one of the two tables above.
  for (const metrics::MetricSpec& spec : metrics::METRIC_REGISTRY) {
    if (std::find(kPerplexity.begin(), kPerplexity.end(), spec.name) != kPerplexity.end()) continue;
    rows.push_back({"tessel", spec.name, level_of("tessel", spec.name)});
  }
  for (std::string_view backend : {"mlx_lm", "paroquant", "omlx", "llama_cpp", "ollama"})
    for (size_t i = 0; i < 15; ++i) {
      // The other backends are covered by position, 5 backends times 15 metrics making 75 rows.
      // The registry must hold at least fifteen entries, and inserting or reordering among them
      // changes what these backends are expected to report.
      const std::string_view metric = metrics::METRIC_REGISTRY[i].name;
      rows.push_back({backend, metric, level_of(backend, metric)});
    }
  return rows;
}

}  // namespace

// The matrix is built on the first call and never changed afterwards, so the returned span stays
// valid for later callers.
std::span<const CoverageRow> coverage_matrix() {
  static const std::vector<CoverageRow> rows = build_coverage_matrix();
  return rows;
}

// Hashes just the prompt member, so other members of the file can change without altering the
// digest. Bytes that are not UTF-8, not a JSON object or without either member give no value.
std::optional<std::string> prompt_file_sha256(std::string_view bytes) {
  if (!common::is_valid_utf8(bytes)) return std::nullopt;
  auto document = common::json::read_json_object(bytes);
  if (!document.ok()) return std::nullopt;
  // The order matters when a file has both: messages is used and body ignored.
  for (const char* member : {"messages", "body"}) {
    if (auto it = document->find(member); it != document->end()) return metrics::prompt_body_sha256(*it);
  }
  return std::nullopt;
}

// Integrity comes first, and the schema is brought up to date before the sweeps that query its
// tables. Label fixes are applied along the way, and an early exit through TRY_VOID skips the
// summary line.
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Doctor& doctor) {
  metrics::Connection conn = TRY(open_db(db));
  Counts counts;
  TRY_VOID(check_integrity(conn, counts));
  TRY_VOID(check_foreign_keys(conn, counts));
  TRY_VOID(check_schema_version(conn));
  TRY_VOID(check_whitelists(conn, counts));
  TRY_VOID(check_labels(
      conn, {"direction", "[ok] direction sanity: all directions match registry", expected_direction},
      doctor.fix, counts));
  TRY_VOID(check_labels(conn, {"unit", "[ok] unit sanity: all units match registry", expected_unit},
                        doctor.fix, counts));
  TRY_VOID(check_stale_prompts(conn, counts));
  TRY_VOID(check_coverage(conn, counts));
  TRY_VOID(check_skerry_kv(conn, counts));
  print_out("\ndoctor summary: " + std::to_string(counts.errors) + " error(s), " +
            std::to_string(counts.warnings) + " warning(s)\n");
  // Warnings alone still give 0; the error total is repeated in the message because this result is
  // what the caller sees.
  if (counts.errors != 0)
    return common::fail(CommandError("doctor found " + std::to_string(counts.errors) + " error(s)"));
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
