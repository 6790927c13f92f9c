// The query and report actions of `metrics`, the prompt registry actions and `migrate`.

#include <fstream>

#include "metrics_cli.h"

namespace tessel::metrics_cli_testing {
namespace {

using Json = nlohmann::ordered_json;

class MetricsReports : public MetricsCli {
 protected:
  void SetUp() override {
    // The base goes first because it creates the folder that each command changes into; without it
    // init() would fail.
    MetricsCli::SetUp();
    init();
  }

  // The values are the defaults of Row, so a plain Row{} falls into this cell. The action has to
  // come first, and `more` adds the prompt, metric and other flags that differ between actions.
  static std::vector<std::string> cell_args(const std::string& action, const std::vector<std::string>& more) {
    std::vector<std::string> args = {action,          "--backend",  "tessel", "--namespace",
                                     "mlx-community", "--model",    "m",      "--weight-quant",
                                     "4bit",          "--kv-quant", "none"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Each output line parsed.
  static std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> rows;
    // parse throws on a line that is not JSON, so stray text in the output fails the test. Empty
    // output gives no rows.
    for (const auto& line : lines_of(out)) rows.push_back(Json::parse(line));
    return rows;
  }
};

TEST_F(MetricsReports, BestNamesTheNewestPromptRevisionAndFailsQuietlyWithoutAChampion) {
  Row older;
  older.prompt = "older";
  older.value = 10;
  add(older);
  Row newer;
  newer.prompt = "newer";
  newer.value = 20;
  add(newer);
  // add() names each prompt after its body and gives all of them the same first_seen_utc. Renaming
  // both to "p" makes two revisions of one name, and the dates decide which is newer.
  exec("UPDATE prompts SET name = 'p', first_seen_utc = '2026-01-01T00:00:00Z' WHERE name = 'older'");
  exec("UPDATE prompts SET name = 'p', first_seen_utc = '2026-02-01T00:00:00Z' WHERE name = 'newer'");

  auto r = metrics(cell_args("best", {"--prompt-name", "p", "--metric", "decode_tps_warm"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The name stands for the February revision, so the champion comes from its row, 20, and not
  // from the row with 10.
  EXPECT_EQ(Json::parse(r.out)["value"], 20.0);

  struct Case {
    std::vector<std::string> more;
    std::string err;
  };
  // Having no champion is a plain message without "Error:", and an unregistered --prompt-id counts
  // as that. An unknown name or no prompt choice at all is a real error. The status is 1 for each,
  // and standard output stays empty so that a script never reads half a result.
  const Case failures[] = {
      {{"--prompt-id", "999", "--metric", "decode_tps_warm"},
       "no champion found for the given cell + metric\n"},
      {{"--prompt-name", "p", "--metric", "peak_rss_mb"}, "no champion found for the given cell + metric\n"},
      {{"--prompt-name", "q", "--metric", "decode_tps_warm"}, "Error: no prompt found with name 'q'\n"},
      {{"--metric", "decode_tps_warm"}, "Error: either --prompt-id or --prompt-name is required\n"},
  };
  for (const Case& c : failures) {
    r = metrics(cell_args("best", c.more));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MetricsReports, RankCompareAndHistory) {
  Row a;
  a.value = 30;
  a.ts_utc = "2026-05-02T00:00:00Z";
  add(a);
  Row b = a;
  b.value = 50;
  b.backend = "mlx_lm";
  b.ts_utc = "2026-05-01T00:00:00Z";
  add(b);
  // Copied from `a`, not from `b`, so it is a tessel row. The table now holds m at 30 (tessel), m
  // at 50 (mlx_lm) and m2 at 40 (tessel).
  Row other = a;
  other.model = "m2";
  other.value = 40;
  add(other);

  // Ranking goes across models and backends: 50 and 40 remain, and the limit of 2 cuts off 30.
  auto ranked = json_lines(metrics({"rank", "--metric", "decode_tps_warm", "--limit", "2"}).out);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]["value"], 50.0);
  EXPECT_EQ(ranked[1]["value"], 40.0);

  struct Case {
    std::vector<std::string> more;
    std::vector<std::string> models;
    std::string per_backend;  // of the first row: the backend names and which rows exist
  };
  // The backends come out in the order of the flag. Spaces around a name are trimmed, and an empty
  // entry stays in the result as a backend with no name and no row. A filter that matches nothing
  // gives no lines and still status 0.
  const Case compares[] = {
      {{"--backends", "tessel, mlx_lm"}, {"m", "m2"}, "tessel:30 mlx_lm:50"},
      {{"--backends", "tessel,,mlx_lm"}, {"m", "m2"}, "tessel:30 :- mlx_lm:50"},
      {{"--backends", "mlx_lm,tessel", "--model", "m2"}, {"m2"}, "mlx_lm:- tessel:40"},
      {{"--backends", "tessel", "--namespace", "hf"}, {}, ""},
      {{"--backends", "tessel", "--weight-quant", "4bit", "--kv-quant", "none"}, {"m", "m2"}, "tessel:30"},
  };
  for (const Case& c : compares) {
    std::vector<std::string> args = {"compare", "--metric", "decode_tps_warm"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const auto r = metrics(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = json_lines(r.out);
    std::vector<std::string> models;
    for (const auto& row : rows) models.push_back(row["model"]);
    EXPECT_EQ(models, c.models) << r.out;
    if (rows.empty()) continue;
    std::string per_backend;
    // per_backend is a list of pairs, a name and then a row or null. "-" stands for null, and the
    // cast to int makes 30.0 read as 30.
    for (const auto& pair : rows[0]["per_backend"])
      per_backend += (per_backend.empty() ? "" : " ") + pair[0].get<std::string>() + ":" +
                     (pair[1].is_null() ? std::string("-") : std::to_string(pair[1]["value"].get<int>()));
    EXPECT_EQ(per_backend, c.per_backend) << r.out;
  }

  Row later = a;
  later.value = 35;
  later.ts_utc = "2026-05-03T00:00:00Z";
  add(later);
  // --since takes a bare date and includes its first instant: the row at 2026-05-02T00:00:00Z is
  // returned. Rows come oldest first, and those of mlx_lm and m2 lie outside the cell.
  const auto history =
      json_lines(metrics(cell_args("history", {"--prompt-name", "p", "--since", "2026-05-02"})).out);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["ts_utc"], "2026-05-02T00:00:00Z");
  EXPECT_EQ(history[1]["value"], 35.0);
}

TEST_F(MetricsReports, TimeseriesBucketsByWeekOnlyWhenAskedForWeeks) {
  for (const char* day : {"2026-05-06T08:00:00Z", "2026-05-07T08:00:00Z"}) {
    Row row;
    row.ts_utc = day;
    row.value = 10;
    add(row);
  }
  struct Case {
    std::string bucket;
    std::vector<std::string> starts;
  };
  // Both days fall in the week that starts on Monday 2026-05-04, a date with no row of its own.
  // The word is matched without regard to case, and "month" gives daily buckets just as "day"
  // does.
  const Case cases[] = {
      {"WEEK", {"2026-05-04"}},
      {"week", {"2026-05-04"}},
      {"month", {"2026-05-06", "2026-05-07"}},
      {"day", {"2026-05-06", "2026-05-07"}},
  };
  for (const Case& c : cases) {
    const auto r = metrics(
        cell_args("timeseries", {"--prompt-name", "p", "--metric", "decode_tps_warm", "--bucket", c.bucket}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> starts;
    for (const auto& row : json_lines(r.out)) starts.push_back(row["bucket_start_utc"]);
    EXPECT_EQ(starts, c.starts) << c.bucket;
  }
}

TEST_F(MetricsReports, RegressAndDeltasEndWithTheStatusesScriptsReadOn) {
  // 100 at revision aaa, 90 at bbb, then 50.
  Row row;
  const std::vector<std::tuple<double, std::optional<std::string>, std::string>> runs = {
      {100, "aaa", "2026-05-01T00:00:00Z"},
      {90, "bbb", "2026-05-02T00:00:00Z"},
      {50, std::nullopt, "2026-05-03T00:00:00Z"}};
  // Each row differs only in value, revision and time, so all three belong to one cell. The last
  // has no revision at all.
  for (const auto& [value, sha, ts] : runs) {
    row.value = value;
    row.git_sha = sha;
    row.ts_utc = ts;
    add(row);
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    size_t out_lines;
    std::string err;  // the start of standard error
  };
  // The latest value, 50, is half the champion's 100: beyond the default threshold, but within 60
  // percent. For deltas the fall to 50 also stays under 60 percent, so no line is printed.
  // --exit-code false, in either spelling, still prints the row and only turns the status into 0.
  const Case cases[] = {
      {{"regress", "--model", "m", "--metric", "decode_tps_warm"},
       1,
       1,
       "m decode_tps_warm 50.0 vs champion 100.0"},
      {{"regress", "--model", "nothing", "--metric", "decode_tps_warm"},
       125,
       1,
       "nothing decode_tps_warm no champion"},
      {{"regress", "--model", "m", "--metric", "decode_tps_warm", "--threshold-pct", "60"},
       0,
       1,
       "m decode_tps_warm"},
      {{"deltas", "--since-sha", "bbb"}, 1, 1, ""},
      {{"deltas", "--since-sha", "bbb", "--exit-code", "false"}, 0, 1, ""},
      {{"deltas", "--since-sha", "bbb", "--exit-code=false"}, 0, 1, ""},
      {{"deltas", "--since-sha", "bbb", "--threshold-pct", "60"}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const auto r = metrics(c.args);
    // The message reads args[2], so each case needs at least three arguments.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << "\n" << r.err;
    EXPECT_EQ(lines_of(r.out).size(), c.out_lines) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Missing data is neither a pass nor a regression: the status is 125, which `git bisect run`
  // takes as "skip this commit". A JSON line is printed even then, with null for the value.
  const auto gate =
      Json::parse(metrics({"regress", "--model", "nothing", "--metric", "decode_tps_warm"}).out);
  EXPECT_TRUE(gate["latest_value"].is_null());
  EXPECT_EQ(gate["message"], "nothing decode_tps_warm no champion found \u2014 skip (no data)");

  // Since ccc only a model first measured after it changed: nothing to compare it with.
  Row fresh = row;
  fresh.model = "new";
  fresh.git_sha = "ccc";
  fresh.ts_utc = "2026-05-04T00:00:00Z";
  add(fresh);
  fresh.model = "newer";
  fresh.git_sha = "ddd";
  fresh.ts_utc = "2026-05-05T00:00:00Z";
  add(fresh);
  // Only "newer" was measured after ccc and it has no earlier row, so its baseline is null and the
  // status is 125. After ddd there is nothing at all, which is 0 with no output.
  const auto r = metrics({"deltas", "--since-sha", "ccc"});
  EXPECT_EQ(r.status, 125) << r.out;
  const auto rows = json_lines(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["baseline_value"].is_null());
  const auto last = metrics({"deltas", "--since-sha", "ddd"});
  EXPECT_EQ(last.status, 0) << "nothing after the revision";
  EXPECT_EQ(last.out, "");
}

TEST_F(MetricsReports, DescribeCountsTheRowsItChanged) {
  for (int i = 0; i < 3; ++i) {
    Row row;
    row.run_id = "run-a";
    // One run with three different metrics, so that the run id selects three rows and an
    // observation id just one.
    row.metric = i == 0 ? "decode_tps_warm" : i == 1 ? "prefill_tps" : "overall_tps";
    add(row);
  }
  EXPECT_EQ(metrics({"describe", "--run-id", "run-a", "--text", "warm"}).out, "updated 3 row(s)\n");
  // The later call replaces the text of row 2 alone, as the column below shows; descriptions are
  // overwritten, not appended. A run id that matches nothing reports 0 rows.
  EXPECT_EQ(metrics({"describe", "--observation-id", "2", "--text", "second"}).out, "updated 1 row(s)\n");
  EXPECT_EQ(metrics({"describe", "--run-id", "none", "--text", "x"}).out, "updated 0 row(s)\n");
  EXPECT_EQ(column("SELECT description FROM observations ORDER BY id"),
            (std::vector<std::string>{"warm", "second", "warm"}));

  // metrics() would point at the database that SetUp created. A path that does not exist yet shows
  // whether the command opened one.
  const fs::path elsewhere = dir / "other" / "runs.db";
  const auto r = tessel({"--db", elsewhere.string(), "describe", "--text", "x"});
  EXPECT_EQ(r.err, "Error: either --observation-id or --run-id is required\n");
  EXPECT_FALSE(fs::exists(elsewhere)) << "refused before the database opens";
}

TEST_F(MetricsReports, ExportTakesExactlyOneFormat) {
  add(Row{});
  const fs::path elsewhere = dir / "other" / "runs.db";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // The number in the message is how many format flags were given. --csv with --scope passes that
  // check and is refused for the pair; no scope.toml exists, and the error is not about reading
  // it.
  const Case refused[] = {
      {{"--json", "--csv"}, "Error: exactly one of --markdown, --json, --csv, --jsonl must be set (got 2)\n"},
      {{}, "Error: exactly one of --markdown, --json, --csv, --jsonl must be set (got 0)\n"},
      {{"--csv", "--scope", "scope.toml"}, "Error: --scope only applies to --markdown\n"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"--db", elsewhere.string(), "export"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = tessel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(elsewhere));

  // The same single row in the other formats: one line ending in a line feed for --jsonl, a header
  // beginning with "backend," for --csv and one entry for --json.
  const auto jsonl = metrics({"export", "--jsonl"});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  ASSERT_EQ(lines_of(jsonl.out).size(), 1u);
  EXPECT_TRUE(jsonl.out.ends_with("}\n"));
  EXPECT_TRUE(metrics({"export", "--csv"}).out.starts_with("backend,"));
  EXPECT_EQ(Json::parse(metrics({"export", "--json"}).out).size(), 1u);
  const auto page = metrics({"export", "--markdown"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("| "), std::string::npos);

  const auto missing = metrics({"export", "--markdown", "--scope", (dir / "none.toml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(
      missing.err.starts_with("Error: load scope file " + (dir / "none.toml").string() + "\n\nCaused by:\n"))
      << missing.err;
}

TEST_F(MetricsReports, PromptRegistryActions) {
  EXPECT_EQ(metrics({"prompts", "list"}).out, "(no prompts registered)\n");

  const fs::path file = dir / "q.json";
  std::ofstream(file)
      << R"({"name": "a-prompt-name-of-25-chars", "body": {"text": "hi", "n": 1}, "tokens_approx": 12})";
  auto r = metrics({"prompts", "add", "--file", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "prompt id=1 name='a-prompt-name-of-25-chars' registered\n");
  // The output repeats the name just given, but the list below still shows the first one: adding a
  // known body again does not rename its prompt.
  r = metrics({"prompts", "add", "--file", file.string(), "--name", "again"});
  EXPECT_EQ(r.out, "prompt id=1 name='again' registered\n") << "the same body is the same prompt";

  add(Row{});  // the prompt "p", no token estimate
  // Registration stamps the prompt itself, so a fixed date is written over it to compare the list
  // as literal text.
  exec("UPDATE prompts SET first_seen_utc = '2026-03-01T00:00:00Z' WHERE id = 1");
  const std::string sha = column("SELECT substr(sha256, 1, 8) FROM prompts WHERE id = 1").front();
  // The 25 characters of the first name overflow its column. It is printed whole and pushes the
  // rest of the line to the right, where "p" is padded. A missing token estimate prints as "-".
  EXPECT_EQ(metrics({"prompts", "list"}).out,
            "id      name                  sha256[:8]  tokens_approx   first_seen_utc\n" +
                std::string(80, '-') +
                "\n"
                "1       a-prompt-name-of-25-chars  " +
                sha +
                "    12              2026-03-01T00:00:00Z\n"
                "2       p                     sha-p       -               2026-01-01T00:00:00Z\n");

  // Two revisions of one name: get prints the newer body, indented.
  std::ofstream(file) << R"({"name": "a-prompt-name-of-25-chars", "body": {"text": "newer"}})";
  ASSERT_EQ(metrics({"prompts", "add", "--file", file.string()}).status, 0);
  r = metrics({"prompts", "get", "--name", "a-prompt-name-of-25-chars"});
  EXPECT_EQ(r.out, "{\n  \"text\": \"newer\"\n}\n");
  EXPECT_EQ(metrics({"prompts", "get", "--name", "nope"}).err, "Error: no prompt found with name 'nope'\n");

  std::ofstream(file) << "{";
  r = metrics({"prompts", "add", "--file", file.string()});
  EXPECT_TRUE(r.err.starts_with("Error: parse prompt file " + file.string() + ": ")) << r.err;

  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "prompts");
  std::ofstream(repo / "prompts" / "one.json")
      << R"({"name": "one", "messages": [{"role": "user", "content": "x"}]})";
  std::ofstream(repo / "prompts" / "two.json") << R"({"name": "two", "body": {"text": "newer"}})";
  std::ofstream(repo / "prompts" / "broken.json") << "{";
  // The variable is placed in the command line unquoted, after the `env -u` that clears it, so the
  // path has to be made a shell word here.
  r = metrics({"prompts", "sync"}, "TESSEL_REPO_ROOT=" + shell_word(repo.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  // one.json is the only new body: two.json repeats the one registered above, and broken.json
  // cannot be parsed, which does not fail the sync. The total of 3 counts the files, not the
  // registry, which holds four prompts by now.
  EXPECT_EQ(r.out, "sync: inserted=1, total=3\n");
}

TEST_F(MetricsReports, MigratePreparesTheDatabaseAndPrintsItsReport) {
  const fs::path fresh = dir / "fresh" / "runs.db";
  const fs::path repo = dir / "repo";
  const std::string root = "TESSEL_REPO_ROOT=" + shell_word(repo.string());
  // The import needs longctx_4k.json under the repository root and stops without it, naming the
  // path it tried.
  const auto no_prompt = tessel({"--db", fresh.string(), "migrate"}, root);
  EXPECT_EQ(no_prompt.status, 1);
  EXPECT_TRUE(no_prompt.err.starts_with("Error: io: reading prompt file " +
                                        (repo / "prompts" / "longctx_4k.json").string()))
      << no_prompt.err;

  fs::create_directories(repo / "prompts");
  std::ofstream(repo / "prompts" / "longctx_4k.json")
      << R"({"name": "longctx_4k", "messages": [{"role": "user", "content": "x"}]})";
  // Run before `empty` on the same database and checked at the end. The failed import must not
  // stand in the way of the next one, which succeeds with every count at zero because it finds no
  // source.
  const auto r =
      tessel({"--db", fresh.string(), "migrate", "--tgb-csv", (dir / "missing.csv").string()}, root);
  const auto empty = tessel({"--db", fresh.string(), "migrate"}, root);
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "{\"tessel_jsonl_files_read\":0,\"tessel_jsonl_rows_total\":0,\"tessel_jsonl_rows_inserted\":0,"
            "\"tessel_jsonl_rows_skipped\":0,\"tessel_jsonl_parse_failures\":0,\"tgb_csv_rows_total\":0,"
            "\"tgb_csv_rows_inserted\":0,\"tgb_csv_rows_skipped\":0,\"tgb_csv_parse_failures\":0,"
            "\"records_md_cells_added\":0}\n");
  // open() of the base always uses `db`, so this database is opened by hand, read-only so that the
  // check cannot create or change it.
  auto conn = common::sqlite::Connection::open(fresh.native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn.ok());
  auto version = conn->prepare("PRAGMA user_version");
  ASSERT_TRUE(version.ok() && version->step().value());
  // No init() was run on this path; migrate itself brought the schema to the latest version.
  EXPECT_EQ(version->int64(0), 4);
  EXPECT_EQ(r.status, 1) << "a source that cannot be read fails the import";
}

}  // namespace
}  // namespace tessel::metrics_cli_testing
