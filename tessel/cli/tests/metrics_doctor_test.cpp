// `metrics doctor`: its checks in order, their lines on the two streams, what counts as an
// error or a warning, and the label fixes.

#include "tessel/cli/commands/metrics_doctor.h"

#include <fstream>
#include <map>

#include "common/sha256.h"
#include "metrics_cli.h"

namespace tessel::metrics_cli_testing {
namespace {

using commands::metrics_cmd::Coverage;

// findings() drops the lines that start with this. It reaches past "[warn] " because the warnings
// on an unvalidated kv_quant start that way too and have to be kept.
constexpr const char* kGap = "[warn] coverage gap: ";

// The status lines of a healthy, empty database, with the schema line given.
std::string healthy_status(const std::string& schema_lines) {
  // 107 is the number of Yes rows in the coverage matrix (7 + 13 + 12 + 13 + 13 + 49): with no
  // observations each of them is a gap, and nothing else warns. A Yes row added or dropped changes
  // both counts here and the literal counts in the tests below.
  return "[ok] integrity_check: ok\n"
         "[ok] foreign_key_check: no violations\n" +
         schema_lines +
         "[ok] whitelist backend: all values recognized\n"
         "[ok] whitelist model_namespace: all values recognized\n"
         "[ok] whitelist weight_quant: all values recognized\n"
         "[ok] whitelist kv_quant: all values recognized\n"
         "[ok] whitelist metric: all values recognized\n"
         "[ok] direction sanity: all directions match registry\n"
         "[ok] unit sanity: all units match registry\n"
         "[ok] stale-prompt check: no stale prompts detected\n"
         "[warn] 107 coverage gap(s) \u2014 metrics expected but not yet recorded\n"
         "[ok] skerry-kv-quant: all champion cells use skerry-validated kv_quant\n"
         "\ndoctor summary: 0 error(s), 107 warning(s)\n";
}

class MetricsDoctor : public MetricsCli {
 protected:
  // The standard-error lines that are not coverage gaps.
  static std::vector<std::string> findings(const std::string& err) {
    // The order is kept, so a test can take front() as the first problem reported and back() as
    // the last. On a run with errors the last line is the closing "Error: doctor found …".
    std::vector<std::string> kept;
    for (auto& line : lines_of(err))
      if (!line.starts_with(kGap)) kept.push_back(line);
    return kept;
  }
};

TEST_F(MetricsDoctor, SchemaVersionsAreBroughtUpToDateWithoutFix) {
  struct Case {
    std::string what;
    std::string prepare;  // SQL run on an initialized database; empty: no database at all
    std::string schema_lines;
  };
  const std::string migrating = " \u2014 applying pending migrations\n";
  // "SELECT 1" changes nothing but is not empty, so init() still runs for that case. Version 2
  // also drops columns of events, since lowering user_version alone would leave them in the table.
  // A version above the latest, 5, is reported as current.
  const Case cases[] = {
      {"current", "SELECT 1", "[ok] schema version: v4 (current)\n"},
      {"missing file", "",
       "[migrate] schema at v0, latest v4" + migrating + "[ok] applied 4 migration(s); schema now at v4\n"},
      {"version 2",
       "ALTER TABLE events DROP COLUMN mlx_nax; ALTER TABLE events DROP COLUMN backend_version; "
       "ALTER TABLE events DROP COLUMN build_profile; PRAGMA user_version = 2",
       "[migrate] schema at v2, latest v4" + migrating + "[ok] applied 2 migration(s); schema now at v4\n"},
      {"version 5", "PRAGMA user_version = 5", "[ok] schema version: v5 (current)\n"},
  };
  for (const Case& c : cases) {
    // Removing the whole folder takes the database and anything SQLite keeps beside it, so no case
    // sees the state of the one before. SetUp made the folder only once, hence the second call.
    fs::remove_all(db.parent_path());
    fs::create_directories(db.parent_path());
    if (!c.prepare.empty()) {
      init();
      exec(c.prepare);
    }
    const auto r = metrics({"doctor"});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, healthy_status(c.schema_lines)) << c.what;
    // Exactly as many lines as gaps: the migration messages belong to standard output and nothing
    // else may appear here.
    EXPECT_EQ(lines_of(r.err).size(), 107u) << c.what;
    EXPECT_TRUE(
        r.err.starts_with(std::string(kGap) +
                          "backend='tessel' metric='decode_tps_warm' expected (Coverage::Yes) but 0 rows in "
                          "observations\n"))
        << r.err;
    // The migrations really ran, they were not just announced: each case ends at 4, except the
    // newer database, which keeps its 5.
    EXPECT_EQ(count("PRAGMA user_version"), c.what == "version 5" ? 5 : 4) << c.what;
  }
}

// Three rows with the same bad backend give three lines but one error. With the bad weight_quant
// and the bad metric of a fourth row that makes 3 errors from 5 [FAIL] lines.
TEST_F(MetricsDoctor, UnknownValuesAreOneErrorPerColumn) {
  init();
  for (int i = 0; i < 3; ++i) {
    Row row;
    row.backend = "foo";
    row.run_id = "run-" + std::to_string(i);
    add(row);
  }
  Row odd;
  odd.metric = "mystery";
  odd.weight_quant = "1bit";
  add(odd);
  const auto r = metrics({"doctor"});
  EXPECT_EQ(r.status, 1);
  // The lines come in check order, not row order: backend, weight_quant, metric, then prompts. The
  // four rows share the prompt "p", which add() registers once, so it is reported stale once.
  EXPECT_EQ(findings(r.err),
            (std::vector<std::string>{
                "[FAIL] whitelist backend: unknown value 'foo' (observation id=1)",
                "[FAIL] whitelist backend: unknown value 'foo' (observation id=2)",
                "[FAIL] whitelist backend: unknown value 'foo' (observation id=3)",
                "[FAIL] whitelist weight_quant: unknown value '1bit' (observation id=4)",
                "[FAIL] whitelist metric: unknown value 'mystery' (observation id=4)",
                "[WARN] stale prompt: id=1 name='p' sha256=sha-p not found in prompts/*.json",
                "Error: doctor found 3 error(s)",
            }));
  // The row with the unknown metric does not count as a direction mismatch; only the whitelist
  // check reports it.
  EXPECT_NE(r.out.find("[ok] direction sanity: all directions match registry\n"), std::string::npos)
      << "later checks still run and pass";
  EXPECT_NE(r.out.find("\ndoctor summary: 3 error(s), "), std::string::npos) << r.out;
}

TEST_F(MetricsDoctor, WrongDirectionsAreReportedAndFixedOnRequest) {
  init();
  add(Row{});
  // The counter n yields 1 to 99 and is joined with the single row added above, so 99 copies join
  // the original: 100 rows in all.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO observations (backend, model_namespace, model, weight_quant, kv_quant, ctx_max, "
      "prompt_id, metric, "
      "value, unit, direction, run_id, ts_utc, hardware_tag, inserted_utc, inserted_by) "
      "SELECT backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, metric, value, "
      "unit, "
      "direction, run_id, ts_utc, hardware_tag, inserted_utc, inserted_by FROM observations, n");
  exec("UPDATE observations SET direction = 'lower_better'");
  const std::string mismatch =
      "[FAIL] direction mismatch for metric 'decode_tps_warm': got 'lower_better', expected 'higher_better' "
      "(100 "
      "row(s))";

  // Without --fix the mismatch is only reported, as one line carrying the row count, and the 100
  // wrong labels stay in the table.
  auto r = metrics({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(findings(r.err).front(), mismatch);
  EXPECT_EQ(r.out.find("[fix]"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE direction = 'lower_better'"), 100);

  r = metrics({"doctor", "--fix"});
  EXPECT_EQ(r.status, 1) << "a fixed label still counts as an error";
  EXPECT_EQ(findings(r.err).front(), mismatch);
  EXPECT_NE(r.out.find("[fix] corrected direction for 'decode_tps_warm' (100 row(s))\n"), std::string::npos)
      << r.out;
  // The 100 rows share one wrong label of one metric, which is a single error.
  EXPECT_TRUE(r.err.ends_with("Error: doctor found 1 error(s)\n")) << r.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE direction = 'higher_better'"), 100);

  // Only the run after the fix is healthy. This run also shows that the fix was stored and not
  // just printed.
  r = metrics({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[ok] direction sanity: all directions match registry\n"), std::string::npos);

  // The directions are right by now, so the first finding of the next run is the unit. The
  // comparison is case-sensitive: 'TPS' is not 'tps'.
  exec("UPDATE observations SET unit = 'TPS'");
  r = metrics({"doctor", "--fix"});
  EXPECT_EQ(findings(r.err).front(),
            "[FAIL] unit mismatch for metric 'decode_tps_warm': got 'TPS', expected 'tps' (100 row(s))");
  EXPECT_NE(r.out.find("[fix] corrected unit for 'decode_tps_warm' (100 row(s))\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE unit = 'tps'"), 100);
}

TEST_F(MetricsDoctor, PromptsOnDiskCountByTheBodyTheStoreRegisters) {
  init();
  // The command runs in `work` with TESSEL_REPO_ROOT unset, so doctor looks for prompts/ there.
  const fs::path prompts = work / "prompts";
  fs::create_directories(prompts);
  std::ofstream(prompts / "chat.json")
      << R"({"name": "chat", "messages": [{"role": "user", "content": "hi"}]})";
  std::ofstream(prompts / "plain.json") << R"({"name": "plain", "body": "hello"})";
  std::ofstream(prompts / "upper.JSON") << R"({"name": "upper", "body": "upper"})";
  std::ofstream(prompts / "plain.json.bak") << R"({"name": "bak", "body": "bak"})";
  // `prompts add` takes a file whatever its extension and hands out ids 1 to 4 in this order.
  // Doctor matches only *.json, case included, which leaves ids 3 and 4 without a file.
  for (const char* name : {"chat.json", "plain.json", "upper.JSON", "plain.json.bak"})
    ASSERT_EQ(metrics({"prompts", "add", "--file", (prompts / name).string()}).status, 0) << name;
  // Only prompts that observations refer to are checked. add() also registers its default prompt
  // "p", but prompt_id takes precedence over it, so no row points at "p" and it is not reported.
  for (int64_t id = 1; id <= 4; ++id) {
    Row row;
    row.prompt_id = id;
    add(row);
  }
  auto r = metrics({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The digest covers the body as JSON text, so a string is hashed with its quotes. chat.json has
  // no body; its messages take that place and match.
  EXPECT_EQ(findings(r.err),
            (std::vector<std::string>{
                "[WARN] stale prompt: id=3 name='upper' sha256=" + common::sha256_hex("\"upper\"") +
                    " not found in prompts/*.json",
                "[WARN] stale prompt: id=4 name='bak' sha256=" + common::sha256_hex("\"bak\"") +
                    " not found in prompts/*.json",
            }));
  EXPECT_NE(r.out.find("[warn] 2 stale prompt(s) referenced from observations\n"), std::string::npos)
      << r.out;

  // A folder whose name matches *.json is opened like a prompt file, and the failed read ends the
  // run.
  fs::create_directories(prompts / "x.json");
  r = metrics({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: read prompt file prompts/x.json\n\nCaused by:\n    Is a directory\n"))
      << r.err;
  EXPECT_EQ(r.out.find("doctor summary"), std::string::npos) << "a failure ends the checks without a summary";
}

// The two rows differ in model, so each is the champion of its own cell. Both kv_quant values are
// recognized, but only turbo4 is unvalidated; k8v8 draws no warning.
TEST_F(MetricsDoctor, UnvalidatedKvSettingsOfChampionsAreWarnings) {
  init();
  Row row;
  row.kv_quant = "turbo4";
  add(row);
  row.model = "other";
  row.kv_quant = "k8v8";
  add(row);
  const auto r = metrics({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  // This check is the last one, and without errors no "Error:" line follows, so its warning is the
  // last finding.
  EXPECT_EQ(
      findings(r.err).back(),
      "[warn] skerry-unvalidated kv_quant: model_namespace='mlx-community' model='m' weight_quant='4bit' "
      "kv_quant='turbo4' \u2014 fidelity/PPL unverified by skerry CI; hand-validate before trusting as "
      "champion "
      "(see docs/research/F17-skerry-fidelity-scope.md)");
  EXPECT_NE(
      r.out.find(
          "[warn] 1 champion cell(s) use skerry-unvalidated kv_quant (not an error \u2014 hand-validate)\n"),
      std::string::npos);
  // One coverage pair met, the stale prompt and the cell: 106 + 1 + 1.
  EXPECT_NE(r.out.find("doctor summary: 0 error(s), 108 warning(s)\n"), std::string::npos) << r.out;
}

// Calls the functions directly, without a child process. 125 rows with 107 at Yes leave 18 at
// other levels, which doctor does not report as gaps.
TEST(MetricsDoctorTables, CoverageMatrixAndPromptDigest) {
  const auto matrix = commands::metrics_cmd::coverage_matrix();
  EXPECT_EQ(matrix.size(), 125u);
  std::map<std::string, int> yes;
  for (const auto& row : matrix)
    if (row.level == Coverage::Yes) ++yes[std::string(row.backend)];
  // A backend enters the map only through a Yes row, so equality also rules out such rows for any
  // other backend.
  EXPECT_EQ(yes, (std::map<std::string, int>{{"llama_cpp", 7},
                                             {"mlx_lm", 13},
                                             {"ollama", 12},
                                             {"omlx", 13},
                                             {"paroquant", 13},
                                             {"tessel", 49}}));

  using commands::metrics_cmd::prompt_file_sha256;
  struct Case {
    std::string file;
    std::optional<std::string> digest;
  };
  // The body is hashed as compact JSON with its keys in file order: "b" stays before "a", and
  // sorting them would change the digest. `messages` wins over `body`. A text with neither, one
  // that is not an object and one that does not parse give no digest instead of an error.
  const Case cases[] = {
      {R"({"body": "hello"})", common::sha256_hex("\"hello\"")},
      {R"({"name": "n", "body": {"b": 1, "a": [1, 2.5]}})", common::sha256_hex(R"({"b":1,"a":[1,2.5]})")},
      {R"({"body": "ignored", "messages": [{"role": "user"}]})", common::sha256_hex(R"([{"role":"user"}])")},
      {R"({"name": "no body"})", std::nullopt},
      {R"(["body"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_file_sha256(c.file), c.digest) << c.file;
}

}  // namespace
}  // namespace tessel::metrics_cli_testing
