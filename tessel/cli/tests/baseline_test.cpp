/*
 * Checks the baseline measurement from its small helpers up to the tool as a user runs it. The
 * first tests call the timing, prompt cap, CSV, preview, notes, record and prompt-file functions
 * directly and compare them with literal results. The next group runs run_baseline in process on
 * the BaselineRun fixture, which keeps a tiny model, a prompt and the metrics in one temp folder,
 * then reads back the output stream, the logs, the SQLite database and the CSV. The last group
 * starts the tool through ToolHome and inspects its exit status, output and files.
 */
#include "tessel/cli/commands/baseline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

#include "common/log.h"
#include "common/read_file.h"
#include "tessel/cli/commands/baseline_record.h"
#include "tessel/core/proc_status.h"
#include "tessel/metrics/ingest.h"
#include "testkit/model_folder.h"
#include "tool_cli.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using tool_cli_testing::ToolHome;

// Takes the front entry of the error chain and returns it as a copy, so the text outlives the
// result it came from.
std::string error_text(const CommandError& e) { return e.chain().front(); }

// Inputs are step count, prompt tokens, then seconds to the first step, to the last step and in
// total. In the steady row 5 steps leave 4 gaps over 1.5 - 0.5 = 1 s, so decode is 4 tokens per
// second, while overall is 5 / 2.0 = 2.5 and prefill is 100 / 0.5 = 200. A single step has no gap,
// so decode takes the overall rate, 1 / 0.5 = 2. Where no time passed the rates are 0, not
// infinity or NaN.
TEST(BaselineTiming, PhaseTimingTable) {
  struct Case {
    const char* name;
    size_t n, prompt;
    double first, last, total;
    // Filled by position in the rows: time to first token, decode, overall, prefill. Reordering
    // the fields of PhaseTiming would shift the expected values.
    PhaseTiming want;
  };
  const Case cases[] = {
      {"no step", 0, 10, 0, 0, 0.5, {0, 0, 0, 0}},
      {"one step: decode is overall", 1, 10, 0.25, 0.25, 0.5, {250, 2, 2, 40}},
      {"steady decode", 5, 100, 0.5, 1.5, 2.0, {500, 4, 2.5, 200}},
      {"no prompt", 3, 0, 0.5, 1.5, 2.0, {500, 2, 1.5, 0}},
      {"no time passed", 2, 4, 0, 0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const PhaseTiming t = compute_phase_timing(c.n, c.prompt, c.first, c.last, c.total);
    EXPECT_DOUBLE_EQ(t.ttft_ms, c.want.ttft_ms) << c.name;
    EXPECT_DOUBLE_EQ(t.decode_tps, c.want.decode_tps) << c.name;
    EXPECT_DOUBLE_EQ(t.overall_tps, c.want.overall_tps) << c.name;
    EXPECT_DOUBLE_EQ(t.prefill_tps, c.want.prefill_tps) << c.name;
  }
}

// Over the cap, a prompt on the gpu is refused unless the caller gave a cap or allowed truncation;
// on the cpu it is cut with a warning. A prompt of exactly 100 tokens under a cap of 100 is
// neither cut nor warned about.
TEST(BaselinePrompt, CapRefusedOnTheGpuUnlessTheCallerOptsIn) {
  struct Case {
    const char* name;
    size_t n;
    bool cap_given, allow_truncate, gpu;
    size_t kept;  // 0: refused
    bool warned;
  };
  const Case cases[] = {
      {"exactly the cap", 100, false, false, true, 100, false},
      {"one more on the gpu", 101, false, false, true, 0, false},
      {"one more on the cpu", 101, false, false, false, 100, true},
      {"given cap", 101, true, false, true, 100, true},
      {"allowed truncation", 101, false, true, true, 100, true},
  };
  for (const Case& c : cases) {
    // Created inside the loop, so a warning from an earlier row cannot satisfy a later one.
    common::LogCapture logs;
    auto kept = kept_prompt_tokens(c.n, 100, c.cap_given, c.allow_truncate, c.gpu);
    // The result is dereferenced only after ok(); a refusal becomes 0, a count that no accepted
    // row expects.
    EXPECT_EQ(kept.ok() ? *kept : 0, c.kept) << c.name;
    EXPECT_EQ(logs.contains(common::LogLevel::Warn, "baseline: prompt truncated to cap"), c.warned) << c.name;
  }
  // One token above the default cap of 65536. The message has to offer the prompt's own length,
  // 65537, as the cap that would let it through.
  auto refused = kept_prompt_tokens(65537, kBaselinePromptCap, false, false, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error()),
            "prompt has 65537 tokens, exceeding the default --max-prompt-tokens cap of 65536 on --device gpu. Silently "
            "truncating would record a shorter run that looks like a full-length measurement. Pass "
            "--max-prompt-tokens 65537 (or higher) to measure the full prompt, or --allow-truncate to opt into "
            "truncation.");
}

// A field is quoted when it holds a comma, a quote, a carriage return or a newline, and inner
// quotes are doubled; other text, the empty field included, passes unchanged.
TEST(BaselineCsv, EscapingAndHeaderRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain label", "plain label"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a,\"b\"\r", "\"a,\"\"b\"\"\r\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(baseline_csv_escape(in), want) << in;

  testkit::TempDir tmp;
  // The header is due when the file is absent or has no bytes. The last case shows that the
  // content is not inspected: "x" is no header, yet a file holding it gets none.
  EXPECT_TRUE(baseline_csv_needs_header(tmp / "absent.csv"));
  EXPECT_TRUE(baseline_csv_needs_header(tmp.write("empty.csv", "")));
  EXPECT_FALSE(baseline_csv_needs_header(tmp.write("rows.csv", "x\n")));
}

// The preview joins at most 50 steps. Fewer than 50 means that generation ended early, which the
// marker shows: 49 steps get "<EOS>", 50 do not, and 60 are cut to 50 without it.
TEST(BaselinePreview, FiftyStepsAndCharacterPrefixes) {
  EXPECT_EQ(baseline_preview({}), "<EOS>");
  EXPECT_EQ(baseline_preview(std::vector<std::string>(49, "a")), std::string(49, 'a') + "<EOS>");
  EXPECT_EQ(baseline_preview(std::vector<std::string>(50, "a")), std::string(50, 'a'));
  EXPECT_EQ(baseline_preview(std::vector<std::string>(60, "a")), std::string(50, 'a'));
  // The limit counts characters, not bytes. The second character takes two bytes (C3 A9), so 2
  // characters come back as 3 bytes; cutting at 2 bytes would split it.
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 64), "ab");
}

TEST(BaselineMemory, PeakIsAtLeastTheCurrentResidentSize) {
  std::vector<char> held(32 << 20, 1);  // touched, so resident
  const auto now = proc_status::read_proc_mem();
  ASSERT_TRUE(now.ok());
  // The current size is read first and the peak after it, so the peak, a high-water mark, cannot
  // be lower. Dividing by 1024 * 1024 brings the byte count to the unit of peak_rss_mb.
  EXPECT_GE(peak_rss_mb(), static_cast<double>(now->rss_bytes) / (1024.0 * 1024.0));
  // Reads the buffer after the measurement, so it stays in use until both sizes have been taken.
  EXPECT_GT(held[held.size() - 1], 0);
}

// The arguments are the label, the tokens generated and the tokens asked for. Generating 3 of 32
// counts as an early stop; 32 of 32 adds no note. An empty label is the same as none, and a comma
// in a label stays raw, since CSV escaping is a separate step.
TEST(BaselineRecord, NotesTable) {
  EXPECT_EQ(baseline_notes(std::nullopt, 32, 32), "");
  EXPECT_EQ(baseline_notes(std::string(), 32, 32), "");
  EXPECT_EQ(baseline_notes(std::string("camp"), 32, 32), "label=camp");
  EXPECT_EQ(baseline_notes(std::nullopt, 3, 32), "early_stop=true n_generated=3");
  EXPECT_EQ(baseline_notes(std::string("a,b"), 3, 32), "label=a,b; early_stop=true n_generated=3");
}

// A complete, valid run that tests alter one field at a time. The generated count equals the
// maximum, so the notes stay empty, and the KV byte count is left unset, so the record has six
// metrics.
BaselineMeasurement measurement() {
  BaselineMeasurement m;
  m.prompt_label = "baseline_prompt.txt";
  m.prompt_text = "Tell me a story.";
  m.weight_quant = "bf16";
  m.load_ms = 120;
  m.ttft_ms = 45;
  m.decode_tps = 30.5;
  m.overall_tps = 28;
  m.prefill_tps = 400;
  m.peak_rss_mb = 812.5;
  m.prompt_tokens = 18;
  m.max_tokens = 32;
  m.n_generated = 32;
  m.output_first_64 = "Once";
  return m;
}

// Builds the JSON record, compares it key by key, then passes it through the metrics parser and
// validator, so a change on either side that breaks the pair shows up here.
TEST(BaselineRecord, RecordKeysAndValuesTheStoreAccepts) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "tiny-model");
  BaselineRecordOptions o;
  o.kv_quant = kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8);
  o.ctx_max = 4096;
  // A revision made of blanks is stored as null, the same as having none.
  o.git_sha = "   ";
  BaselineMeasurement m = measurement();
  auto record = build_run_record("20260115-093012-abcdef", tmp / "tiny-model", o, m);
  ASSERT_TRUE(record.ok()) << error_text(record.error());
  const auto& r = *record;
  std::vector<std::string> keys;
  for (const auto& [key, _] : r.items()) keys.push_back(key);
  // Compares a list, not a set, so the order of the keys is pinned as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "model_namespace", "model", "weight_quant", "kv_quant",
                                            "ctx_max", "prompt", "ts_utc", "prompt_tokens", "max_tokens",
                                            "temperature", "n_warmups", "n_measure", "output_first_64", "notes",
                                            "description", "metrics", "backend", "backend_version",
                                            "build_profile", "hardware_tag", "git_sha"}));
  EXPECT_EQ(r["model_namespace"], "local");
  EXPECT_EQ(r["model"], "tiny-model");
  EXPECT_EQ(r["kv_quant"], o.kv_quant.fmt());
  EXPECT_EQ(r["prompt"], (nlohmann::ordered_json{{"name", "baseline_prompt.txt"}, {"body", "Tell me a story."}}));
  EXPECT_EQ(r["description"], "baseline 20260115-093012-abcdef");
  EXPECT_EQ(r["notes"], "");
  EXPECT_TRUE(r["git_sha"].is_null());
  EXPECT_EQ(r["metrics"].size(), 6u) << "no KV bytes, no kv_cache_bytes metric";
  EXPECT_EQ(r["metrics"][0], (nlohmann::ordered_json{{"name", "decode_tps_warm"}, {"value", 30.5}}));
  EXPECT_EQ(r["metrics"][5]["name"], "peak_rss_mb");
  // Reads the record back through the type the metrics store uses. Parsing and validation are
  // checked separately, so a failure tells which of the two refused it.
  auto parsed = metrics::RunRecord::from_json_value(r);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto valid = parsed->validate_with(false);
  EXPECT_TRUE(valid.ok()) << valid.error().message();

  // A long-context prompt is stored as its file's body; KV bytes add the seventh metric.
  o.prompt_name = "longctx_4k";
  // Name and body from the options take precedence over prompt_label and prompt_text, which the
  // measurement still carries.
  o.prompt_body = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "x"}}});
  o.git_sha = " abc ";
  m.kv_cache_bytes = 4096;
  record = build_run_record("run", tmp / "tiny-model", o, m);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["prompt"]["name"], "longctx_4k");
  EXPECT_EQ((*record)["prompt"]["body"], *o.prompt_body);
  // Blanks decide whether a revision counts as given, but are not trimmed from one that is: " abc
  // " is stored as it came.
  EXPECT_EQ((*record)["git_sha"], " abc ");
  EXPECT_EQ((*record)["metrics"][6], (nlohmann::ordered_json{{"name", "kv_cache_bytes"}, {"value", 4096}}));

  // A rate that is not a number is a failed run, never a record with the metric missing.
  m.decode_tps = std::nan("");
  // JSON has no form for NaN or infinity, so the builder has to fail here and name the metric at
  // fault.
  auto failed = build_run_record("run", tmp / "tiny-model", o, m);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain().front(), "baseline: decode_tps_warm is nan: the run failed and is not recorded");
  // Restores a finite rate first; otherwise the next failure could name decode_tps_warm and never
  // reach the memory metric.
  m.decode_tps = 30.5;
  m.peak_rss_mb = -std::numeric_limits<double>::infinity();
  failed = build_run_record("run", tmp / "tiny-model", o, m);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain().front(), "baseline: peak_rss_mb is -inf: the run failed and is not recorded");

  // The path ends in ".." and holds the byte FF, which cannot occur in UTF-8. The builder has to
  // return an error for it, not throw or make up a model name.
  auto unsplittable = build_run_record("run", "relative/../x\xFF/..", o, m);
  EXPECT_FALSE(unsplittable.ok());
}

// The count is divided by 1024 to form the file name: 4096 / 1024 = 4 gives longctx_4k. Zero and
// 4097 are refused before any file is looked for, while 1024 is well formed but has no file here.
TEST(BaselinePromptFiles, PromptTokensChooseTheLongContextFile) {
  testkit::TempDir tmp;
  // The last two names are decoys: one has the prefix without .json, the other .json without the
  // prefix. Neither may appear in the list of available files, which is sorted as text, so 16k
  // comes before 4k.
  for (const char* name : {"longctx_8k.json", "longctx_16k.json", "longctx_4k.json", "longctx_x.txt", "notes.json"})
    tmp.write(std::string("prompts/") + name, "[]");
  struct Case {
    uint32_t n;
    std::string want;  // file name, or the error
  };
  const fs::path dir = tmp / "prompts";
  const Case cases[] = {
      {4096, "longctx_4k"},
      {4097, "--prompt-tokens must be a positive multiple of 1024 (e.g. 4096, 8192), got 4097"},
      {0, "--prompt-tokens must be a positive multiple of 1024 (e.g. 4096, 8192), got 0"},
      {1024, "--prompt-tokens 1024: no such canonical prompt at " + (dir / "longctx_1k.json").string() +
                 " (available longctx files in " + dir.string() +
                 ": longctx_16k.json, longctx_4k.json, longctx_8k.json)"},
  };
  for (const Case& c : cases) {
    auto chosen = resolve_prompt_tokens_file(dir, c.n);
    if (chosen.ok()) {
      // The pair holds the path and the name without its extension; that name later serves as the
      // prompt label.
      EXPECT_EQ(chosen->second, c.want) << c.n;
      EXPECT_EQ(chosen->first, dir / (c.want + ".json"));
    } else {
      EXPECT_EQ(error_text(chosen.error()), c.want) << c.n;
    }
  }
  tmp.write("only-text/longctx_x.txt", "");
  auto none = resolve_prompt_tokens_file(tmp / "only-text", 1024);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(error_text(none.error()).find(": <empty>)"), std::string::npos);
  // A folder that does not exist reads the same as one without matching files: "<empty>" in the
  // message, not a file system error.
  auto missing = resolve_prompt_tokens_file(tmp / "no-folder", 2048);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(error_text(missing.error()).find(": <empty>)"), std::string::npos);
}

// The search climbs from the working folder: b, then a, then repo, where prompts is found.
TEST(BaselinePromptFiles, PromptsFolderFoundByWalkingUp) {
  testkit::TempDir tmp;
  tmp.write("repo/prompts/longctx_4k.json", "[]");
  fs::create_directories(tmp / "repo" / "a" / "b");
  {
    // Confined to the inner block, so this change of working folder ends before the second one
    // below begins.
    testkit::ScopedCwd cwd(tmp / "repo" / "a" / "b");
    // Both sides are made canonical because the temp folder may be reached through a symbolic
    // link, which would make equal folders compare as different paths.
    EXPECT_EQ(fs::canonical(find_prompts_dir(std::nullopt)), fs::canonical(tmp / "repo" / "prompts"));
    // A folder given by the caller is returned as it stands, without a search.
    EXPECT_EQ(find_prompts_dir(fs::path("/given")), fs::path("/given"));
  }
  // No prompts folder above: the one the build put beside the binaries.
  testkit::ScopedCwd cwd(tmp.path());
  EXPECT_EQ(find_prompts_dir(std::nullopt), fs::path(TESSEL_BINARY).parent_path() / "prompts");
}

// When "messages" is a list, that list is the body; otherwise the whole document is. The text
// stays the exact file content in each case.
TEST(BaselinePromptFiles, LongContextBody) {
  testkit::TempDir tmp;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "n", "messages": [{"role": "user", "content": "hi"}]})", R"([{"role":"user","content":"hi"}])"},
      {R"({"name": "n", "messages": "not a list"})", R"({"name":"n","messages":"not a list"})"},
      {R"(["a", "b"])", R"(["a","b"])"},
  };
  for (const auto& [text, body] : cases) {
    auto prompt = read_long_context_prompt(tmp.write("p.json", text));
    ASSERT_TRUE(prompt.ok()) << text;
    EXPECT_EQ(prompt->text, text);
    EXPECT_EQ(prompt->body.dump(), body);
  }
  EXPECT_FALSE(read_long_context_prompt(tmp.write("bad.json", "{")).ok());
  EXPECT_FALSE(read_long_context_prompt(tmp / "none.json").ok());
}

// A tiny Qwen3 with its tokenizer, a prompt file, and the run's files in a temp folder.
struct BaselineRun {
  // Declared first, so it is built before the other members and destroyed after them; the recorder
  // works on a database inside this folder.
  testkit::TempDir tmp;
  fs::path model;
  std::shared_ptr<metrics::EventRecorder> recorder;

  BaselineRun() {
    testkit::ModelFolderRecipe recipe;
    // run_baseline reads tokenizer.json from the model folder and fails without it.
    recipe.tokenizer = true;
    model = testkit::write_model_folder(tmp / "tiny", recipe).dir;
    tmp.write("prompt.txt", "Write one line about the sea.");
    // The same runs.db that options() names for filing, so events and records land in one database
    // and a single connection can read both.
    recorder = metrics::EventRecorder::open_at("run", metrics::MetricsMode::Full, tmp / "metrics" / "runs.db").value();
  }
  // Builds new options on each call, so a test may change its copy freely. No record is requested
  // until a test sets o.record.
  BaselineOptions options() const {
    BaselineOptions o;
    o.model = model;
    o.prompt = tmp / "prompt.txt";
    o.device = "cpu";
    o.max_tokens = 4;
    o.run_id = "run-1";
    // Holds a comma and quotes, so the CSV row depends on escaping.
    o.prompt_label = "sea, \"short\"";
    o.kv_quant = kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8);
    o.metrics_dir = tmp / "metrics";
    o.filing = RecordFiling{tmp / "metrics" / "buffer" / "pending", tmp / "metrics" / "runs.db"};
    return o;
  }
};

// Each row spoils one option and expects an error, an empty output stream and no model load in the
// log. The cap row names the gpu yet needs none, because the refusal comes before loading.
TEST(BaselineCommand, FailuresBeforeTheModelLoads) {
  BaselineRun run;
  struct Case {
    const char* name;
    std::function<void(BaselineOptions&)> change;
    std::string message_start;
  };
  const Case cases[] = {
      {"device in capitals", [](BaselineOptions& o) { o.device = "GPU"; }, "--device must be 'cpu' or 'gpu', got 'GPU'"},
      {"device with blanks", [](BaselineOptions& o) { o.device = " cpu"; }, "--device must be 'cpu' or 'gpu', got ' cpu'"},
      {"prompt file", [&](BaselineOptions& o) { o.prompt = run.tmp / "none.txt"; },
       "cannot read prompt file " + (run.tmp / "none.txt").string() + ": "},
      {"tokenizer", [&](BaselineOptions& o) { o.model = run.tmp.path(); }, "cannot load tokenizer.json: "},
      {"default cap on the gpu", [](BaselineOptions& o) {
         o.device = "gpu";
         o.prompt_cap = 4;
       },
       "prompt has "},
  };
  for (const Case& c : cases) {
    BaselineOptions o = run.options();
    c.change(o);
    std::ostringstream out;
    common::LogCapture logs;
    auto result = run_baseline(o, *run.recorder, out);
    ASSERT_FALSE(result.ok()) << c.name;
    // rfind with position 0 tests for a prefix. The rest of a message may hold text from the
    // system or a token count, so it is not compared.
    EXPECT_EQ(error_text(result.error()).rfind(c.message_start, 0), 0u) << c.name << ": " << error_text(result.error());
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_TRUE(logs.find("arch::load_model").empty()) << c.name;
  }
  // Checked once after the loop: none of the failed runs may leave a CSV file behind.
  EXPECT_FALSE(fs::exists(run.tmp / "metrics" / "baseline.csv"));
}

// Follows one run through its outputs: the summary line, the events in SQLite, the filed record
// and the CSV row. A second run then shows that the CSV is appended to.
TEST(BaselineCommand, SummaryEventsCsvAndRecord) {
  BaselineRun run;
  BaselineOptions o = run.options();
  o.record = BaselineRecordOptions{};
  // The record options have a cache type of their own, so it is set to match the run.
  o.record->kv_quant = o.kv_quant;
  o.record->label = "campaign";
  std::ostringstream out;
  common::LogCapture logs;
  auto result = run_baseline(o, *run.recorder, out);
  ASSERT_TRUE(result.ok()) << error_text(result.error());
  // regex_match has to cover the whole stream, so an extra line or a missing newline fails.
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("baseline: model=tiny  load=\\d+ms  ttft_ms=\\d+  "
                                                     "decode_tps=\\d+\\.\\d{3}  overall_tps=\\d+\\.\\d{3}  "
                                                     "prefill_tps=\\d+\\.\\d  prompt_tokens=\\d+  "
                                                     "peak_rss=\\d+\\.\\dMB\n")))
      << out.str();

  // The seven events (and the KV bytes when the family reports them), in order.
  auto conn = common::sqlite::Connection::open((run.tmp / "metrics" / "runs.db").native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn.ok());
  auto stmt = conn->prepare("SELECT op, value_unit, quant_mode, stage FROM events ORDER BY id");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::string> ops;
  while (stmt->step().value()) {
    ops.push_back(stmt->text(0) + "|" + stmt->text(1));
    EXPECT_EQ(stmt->text(2), "none");
    EXPECT_EQ(stmt->text(3), "baseline");
  }
  const std::vector<std::string> seven = {"baseline_load_ms|ms",         "baseline_ttft_ms|ms",
                                          "baseline_tps|tok/s",          "baseline_overall_tps|tok/s",
                                          "baseline_prefill_tps|tok/s",  "baseline_prompt_tokens|count",
                                          "baseline_peak_rss_mb|MB"};
  ASSERT_GE(ops.size(), seven.size());
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 7), seven);
  // The eighth event depends on the model family, so it is checked when present and not demanded.
  if (ops.size() == 8) {
    EXPECT_EQ(ops[7], "baseline_kv_cache_bytes|bytes");
  }

  // The record went in and its file went away.
  EXPECT_EQ(logs.find("baseline: ingested record into runs.db").size(), 1u);
  // The record is first written as a file in this folder and removed once ingested; a file left
  // here would be filed again on replay.
  EXPECT_TRUE(fs::is_empty(run.tmp / "metrics" / "buffer" / "pending"));
  auto obs = conn->prepare("SELECT metric FROM observations ORDER BY id");
  ASSERT_TRUE(obs.ok());
  std::vector<std::string> metrics_stored;
  while (obs->step().value()) metrics_stored.push_back(obs->text(0));
  ASSERT_GE(metrics_stored.size(), 6u);
  EXPECT_EQ(metrics_stored[0], "decode_tps_warm");
  EXPECT_EQ(metrics_stored[5], "peak_rss_mb");

  // A second run appends a row under the one header.
  ASSERT_TRUE(run_baseline(run.options(), *run.recorder, out).ok());
  const std::string csv = testkit::read_file(run.tmp / "metrics" / "baseline.csv");
  EXPECT_EQ(csv.rfind(std::string(kBaselineCsvHeader), 0), 0u);
  // The search starts at index 1 to step past the header's own "run_id," at index 0; a further hit
  // would be a second header.
  EXPECT_EQ(csv.find("run_id,", 1), std::string::npos) << "the header once";
  const std::regex row("run-1,\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,tessel,tiny,,0,\"sea, \"\"short\"\"\",cpu,"
                       "\\d+,\\d+,\\d+,\\d+\\.\\d{3},\\d+\\.\\d,[^\n]*\n");
  const std::string rows = csv.substr(kBaselineCsvHeader.size());
  auto begin = std::sregex_iterator(rows.begin(), rows.end(), row);
  // Two matches, one for each run. The label has to appear quoted with its inner quotes doubled.
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << rows;
}

TEST(BaselineCommand, RecordKeptForReplayWhenTheDatabaseCannotTakeIt) {
  BaselineRun run;
  BaselineOptions o = run.options();
  o.record = BaselineRecordOptions{};
  o.record->kv_quant = o.kv_quant;
  // Only the filing path changes; the recorder still writes its events to its own runs.db, so the
  // failure is limited to the record.
  o.filing->db_path = run.tmp / "blocked.db";
  fs::create_directories(o.filing->db_path);  // a folder where the database file belongs
  std::ostringstream out;
  common::LogCapture logs;
  // The measurement counts as a success although its record could not be stored.
  ASSERT_TRUE(run_baseline(o, *run.recorder, out).ok());
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "baseline: cannot open metrics DB; leaving buffer file for replay"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(o.filing->buffer_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json");
  auto text = common::read_whole_file(files[0]);
  ASSERT_TRUE(text.ok());
  // The file left behind has to parse and validate like a filed record, or a later replay could
  // not take it.
  auto record = metrics::RunRecord::from_json_text(*text);
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_TRUE(record->validate_with(false).ok());
  EXPECT_EQ(record->kv_quant, o.kv_quant.fmt());
}

// --- the command as a user runs it ------------------------------------------------------------

TEST(BaselineCli, RecordsWithTheArchitecturesDefaultCacheType) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto folder = testkit::write_model_folder(h.tmp / "tiny", recipe);
  h.tmp.write("work/prompt.txt", "Write one line about the sea.");
  // The prompt path is relative and the file was written under work, so this also relies on the
  // tool being started in that folder.
  const std::vector<std::string> args = {"baseline", "--model", folder.dir.string(), "--prompt", "prompt.txt",
                                         "--device", "cpu", "--max-tokens", "3", "--record", "--git-sha", "  "};
  const auto r = h.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("baseline: model=tiny  load=", 0), 0u) << r.out;
  EXPECT_TRUE(fs::is_empty(h.home / "metrics" / "buffer" / "pending"));

  auto conn = common::sqlite::Connection::open(h.db().native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn.ok());
  // DISTINCT folds the rows of the run into one, provided they agree on these columns; the second
  // step() below confirms that there is no other combination.
  auto stmt = conn->prepare("SELECT DISTINCT kv_quant, weight_quant, git_sha IS NULL, ctx_max FROM observations");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().value());
  // No cache type was given, so "auto" has to be resolved to a real one before the record is
  // written.
  EXPECT_NE(stmt->text(0), "auto");
  EXPECT_EQ(stmt->text(1), "bf16");
  EXPECT_EQ(stmt->int64(2), 1) << "a blank revision is none";
  EXPECT_EQ(stmt->int64(3), 4096);
  EXPECT_FALSE(stmt->step().value()) << "one cell";

  // Events only: the summary and the row, but no record.
  const auto events_only = h.run({"--metrics", "events", "baseline", "--model", folder.dir.string(), "--prompt",
                                  "prompt.txt", "--device", "cpu", "--max-tokens", "2", "--record"});
  ASSERT_EQ(events_only.status, 0) << events_only.err;
  auto count = conn->prepare("SELECT COUNT(DISTINCT run_id) FROM observations");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->step().value());
  // Still the one run recorded earlier: with "--metrics events" the --record flag adds no
  // observations.
  EXPECT_EQ(count->int64(0), 1);
  const std::string csv = testkit::read_file(h.home / "metrics" / "baseline.csv");
  // Three newlines: the header and a row for each of the two runs.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;

  const auto zero_cap = h.run({"baseline", "--model", folder.dir.string(), "--prompt", "prompt.txt", "--device", "cpu",
                               "--max-prompt-tokens", "0"});
  // Status 1, not the 2 of a usage error: the parser takes 0 and the command refuses it.
  EXPECT_EQ(zero_cap.status, 1);
  EXPECT_NE(zero_cap.err.find("Error: --max-prompt-tokens must be >= 1, got 0"), std::string::npos) << zero_cap.err;
}

// From a folder with no prompts folder above it, the prompt files shipped beside the binary:
// baseline_prompt.txt without --prompt, longctx_1k.json for --prompt-tokens 1024.
TEST(BaselineCli, WithoutAPromptTheShippedPromptFilesAreUsed) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto folder = testkit::write_model_folder(h.tmp / "tiny", recipe);
  const auto plain = h.run({"baseline", "--model", folder.dir.string(), "--device", "cpu", "--max-tokens", "2"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto long_context = h.run({"baseline", "--model", folder.dir.string(), "--prompt-tokens", "1024", "--device",
                                   "cpu", "--max-tokens", "2", "--max-ctx", "8192"});
  ASSERT_EQ(long_context.status, 0) << long_context.err;
  const std::string csv = testkit::read_file(h.home / "metrics" / "baseline.csv");
  // The default label is the file name with its extension, while a long-context prompt is labelled
  // by its name without one.
  EXPECT_NE(csv.find(",baseline_prompt.txt,cpu,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",longctx_1k,cpu,"), std::string::npos) << csv;
}

TEST(BaselineCli, PromptTokensTakeTheLongContextFile) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto folder = testkit::write_model_folder(h.tmp / "tiny", recipe);
  // The content is a mere "hi": the file is chosen by its name, and its real length is not held
  // against 1024.
  h.tmp.write("prompts/longctx_1k.json", R"({"name": "longctx_1k", "messages": [{"role": "user", "content": "hi"}]})");
  const auto r = h.run({"baseline", "--model", folder.dir.string(), "--prompt-tokens", "1024", "--device", "cpu",
                        "--max-tokens", "2", "--record", "--label", "lc"},
                       "TESSEL_PROMPTS_DIR=" + (h.tmp / "prompts").string());
  ASSERT_EQ(r.status, 0) << r.err;
  auto conn = common::sqlite::Connection::open(h.db().native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn.ok());
  auto stmt = conn->prepare("SELECT p.name, p.body FROM prompts p JOIN observations o ON o.prompt_id = p.id LIMIT 1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0), "longctx_1k");
  // Both sides are parsed, so spacing and key order do not matter. The stored body is the message
  // list without the object around it.
  EXPECT_EQ(nlohmann::json::parse(stmt->text(1)), nlohmann::json::parse(R"([{"role": "user", "content": "hi"}])"));
  const std::string csv = testkit::read_file(h.home / "metrics" / "baseline.csv");
  EXPECT_NE(csv.find(",longctx_1k,cpu,"), std::string::npos) << csv;

  const auto missing = h.run({"baseline", "--model", folder.dir.string(), "--prompt-tokens", "4096", "--device", "cpu"},
                             "TESSEL_PROMPTS_DIR=" + (h.tmp / "prompts").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--prompt-tokens 4096: no such canonical prompt at "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("longctx_1k.json)"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tessel::commands
