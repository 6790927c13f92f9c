/*
 * Drives the perplexity command from its parts up to whole runs: wrapping token ids with a
 * tokenizer's post-processor, turning run figures into a JSON record, then run_ppl on a tiny model
 * folder. The whole runs write their summary to a string stream and their log lines to a capture,
 * and the tests read both. The corpus name decides what happens to the result: an empty name gives
 * a summary and no record, a registered one sends a record through a buffer folder into a
 * database, and an unregistered one is refused up front.
 */
#include "tessel/cli/commands/eval_ppl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/log.h"
#include "common/sqlite.h"
#include "tessel/metrics/events.h"
#include "tessel/metrics/ingest.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;

// Looks at the first entry of the error's chain and leaves later entries unchecked.
std::string error_text(const CommandError& error) { return error.chain().front(); }

// A template places its special tokens around sequence "A" in the order of its "single" list, so
// id 2 lands before 10, 11 and id 1 after them. ByteLevel adds no ids, alone or inside a Sequence.
TEST(EvalPpl, PostProcessorsAddTheirTokensAroundOneSequence) {
  const std::vector<uint32_t> ids = {10, 11};
  struct Case {
    const char* name;
    const char* post_processor;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"none", "null", {10, 11}},
      {"byte level", R"({"type": "ByteLevel", "add_prefix_space": false})", {10, 11}},
      {"template",
       R"({"type": "TemplateProcessing",
           "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
           "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}})",
       {2, 10, 11}},
      {"sequence of processors",
       R"({"type": "Sequence", "processors": [{"type": "ByteLevel"}, {"type": "TemplateProcessing",
           "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}}]})",
       {10, 11, 1}},
      {"bert", R"({"type": "BertProcessing", "cls": ["[CLS]", 101], "sep": ["[SEP]", 102]})", {101, 10, 11, 102}},
  };
  for (const Case& c : cases) {
    // Parsing "null" gives a key that is present with a JSON null, which must leave the ids as
    // they were.
    const nlohmann::json doc = {{"post_processor", nlohmann::json::parse(c.post_processor)}};
    EXPECT_EQ(with_post_processor(doc, ids), c.want) << c.name;
  }
}

TEST(EvalPpl, RunRecordNamesTheCorpusWindowAndRun) {
  testkit::TempDir tmp;
  // The folder may be empty but has to exist, because the builder canonicalizes the model path;
  // the last case of this test shows the failure without it.
  fs::create_directories(tmp / "some-model");
  PplRunInputs in;
  in.run_id = "20260101-000000-abcdef";
  in.model = tmp / "some-model";
  in.corpus = "wikitext-2";
  in.ctx_window = 4096;
  in.stride = 2048;
  in.load_ms = 12;
  in.score_ms = 345;
  in.n_tokens = 9000;
  // The second figure is the natural log of the first, since perplexity is the exponential of the
  // mean negative log-likelihood.
  in.report = {7.5, std::log(7.5), 8000, 3};
  in.weight_quant = "4bit";
  in.git_sha = "  ";
  auto record = build_ppl_run_record(in);
  ASSERT_TRUE(record.ok()) << error_text(record.error());
  const auto& r = *record;
  std::vector<std::string> keys;
  for (const auto& [key, _] : r.items()) keys.push_back(key);
  // This order is not alphabetical, so the check passes only if the record keeps its keys in
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "model_namespace", "model", "weight_quant", "kv_quant",
                                            "ctx_max", "prompt", "ts_utc", "prompt_tokens", "max_tokens",
                                            "temperature", "n_warmups", "n_measure", "output_first_64", "notes",
                                            "description", "metrics", "backend", "backend_version",
                                            "build_profile", "hardware_tag", "git_sha"}));
  EXPECT_EQ(r["model_namespace"], "local");
  EXPECT_EQ(r["model"], "some-model");
  EXPECT_EQ(r["prompt"]["name"], "wikitext-2_ctx4096_stride2048");
  EXPECT_EQ(r["prompt"]["body"], "ppl-corpus:wikitext-2:ctx=4096:stride=2048");
  EXPECT_EQ(r["notes"], "corpus=wikitext-2 ctx_window=4096 stride=2048");
  EXPECT_EQ(r["description"], "ppl 20260101-000000-abcdef");
  // The metric name drops the hyphen of "wikitext-2", while the prompt name, body and notes above
  // keep it.
  EXPECT_EQ(r["metrics"][0]["name"], "ppl_wikitext2");
  EXPECT_EQ(r["metrics"][0]["value"], 7.5);
  EXPECT_EQ(r["metrics"][5]["name"], "model_load_ms");
  EXPECT_TRUE(r["git_sha"].is_null()) << "blanks alone are no revision";
  EXPECT_TRUE(metrics::RunRecord::from_json_value(r).ok());

  // Blanks around a real revision are stored untouched; blankness only decides between null and
  // text.
  in.git_sha = " abc ";
  record = build_ppl_run_record(in);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["git_sha"], " abc ");

  // A perplexity that is not a number is a failed run, never a record with the metric missing.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    // JSON has no infinity or NaN and nlohmann writes both as null, so without this refusal the
    // figure would vanish silently. The mean stays finite here, which leaves ppl as the sole
    // cause.
    in.report.ppl = bad;
    auto failed = build_ppl_run_record(in);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(error_text(failed.error()), std::string("ppl: ppl_wikitext2 is ") + (std::isnan(bad) ? "nan" : "inf") +
                                              ": the run failed and is not recorded");
  }
  // Undoes the NaN left by the loop, so that the next failure can come only from the missing
  // folder.
  in.report.ppl = 7.5;

  in.model = tmp / "missing";
  auto missing = build_ppl_run_record(in);
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix test. The
  // system's own reason after the colon is left open.
  EXPECT_EQ(error_text(missing.error()).rfind("canonicalize " + in.model.string() + ": ", 0), 0u);
}

// A tiny Qwen3 folder with its tokenizer and a corpus file beside it.
struct Corpus {
  // Owns the folder both paths point into. options() hands out bare paths, so a Corpus has to
  // outlive the runs made with them.
  testkit::TempDir tmp;
  fs::path model;
  fs::path text;
  Corpus() {
    testkit::ModelFolderRecipe recipe;
    recipe.tokenizer = true;
    model = testkit::write_model_folder(tmp / "tiny", recipe).dir;
    text = tmp.write("corpus.txt", "the quick brown fox jumps over the lazy dog, again and again and again.");
  }
  // A stride of 8 is half the window of 16, so neighbouring windows overlap. No corpus name is
  // set, so a test that wants a record must add one.
  PplOptions options() const {
    PplOptions o;
    o.model = model;
    o.text_file = text;
    o.ctx_window = 16;
    o.stride = 8;
    o.device = "cpu";
    return o;
  }
};

TEST(EvalPpl, FailuresEndTheCommandBeforeAnySummary) {
  Corpus c;
  struct Case {
    const char* name;
    // A plain function pointer would not do, because two of the cases capture the Corpus to build
    // their paths.
    std::function<void(PplOptions&)> change;
    std::string message_start;
  };
  // Each case spoils one option of a working set. The tokenizer case names a folder that exists
  // but has no tokenizer.json directly in it. One token is too few because scoring needs one token
  // to predict from and another to predict. The stride's upper bound, 16, is the window size.
  const Case cases[] = {
      {"device", [](PplOptions& o) { o.device = "GPU"; }, "--device must be 'cpu' or 'gpu', got 'GPU'"},
      {"text file", [&](PplOptions& o) { o.text_file = c.tmp / "none.txt"; },
       "cannot read text file " + (c.tmp / "none.txt").string() + ": "},
      {"tokenizer", [&](PplOptions& o) { o.model = c.tmp.path(); }, "cannot load tokenizer.json: "},
      {"one token", [](PplOptions& o) { o.max_tokens = 1; }, "corpus has only 1 tokens after tokenization -- need >=2"},
      {"window", [](PplOptions& o) { o.ctx_window = 1; }, "ppl: ppl: invalid window config: ctx_window must be >= 2, got 1"},
      {"stride", [](PplOptions& o) { o.stride = 0; }, "ppl: ppl: invalid window config: stride must be in 1..=16, got 0"},
  };
  for (const Case& k : cases) {
    PplOptions o = c.options();
    k.change(o);
    std::ostringstream out;
    auto result = run_ppl(o, "run", out);
    ASSERT_FALSE(result.ok()) << k.name;
    EXPECT_EQ(error_text(result.error()).rfind(k.message_start, 0), 0u) << k.name << ": " << error_text(result.error());
    EXPECT_EQ(out.str(), "") << k.name;
  }
}

TEST(EvalPpl, SummaryLineWithoutARecordForAnUnnamedCorpus) {
  Corpus c;
  // Points the tool's home at the temporary folder, where the last check of this test looks for a
  // record that should not be there.
  testkit::ScopedEnv home("TESSEL_HOME", c.tmp.path().c_str());
  std::ostringstream out;
  common::LogCapture logs;
  PplOptions o = c.options();
  // The cap must stay below the corpus's own token count, or the "capped" line checked below would
  // not be logged.
  o.max_tokens = 40;
  ASSERT_TRUE(run_ppl(o, "run", out).ok());
  // parse throws on anything but blanks after the value, so this also proves that the output is a
  // single JSON document.
  const auto summary = nlohmann::ordered_json::parse(out.str());
  std::vector<std::string> keys;
  for (const auto& [key, _] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ppl", "mean_nll", "scored_tokens", "windows", "ctx_window", "stride",
                                            "n_tokens", "corpus", "model", "arch", "load_ms", "score_ms"}));
  EXPECT_EQ(summary["n_tokens"], 40);
  EXPECT_EQ(summary["ctx_window"], 16);
  EXPECT_EQ(summary["corpus"], "");
  EXPECT_EQ(summary["arch"], "Qwen3ForCausalLM");
  EXPECT_EQ(summary["model"], c.model.string());
  // A perplexity of exactly 1 would mean that each scored token was predicted with certainty.
  EXPECT_GT(summary["ppl"].get<double>(), 1.0);
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(logs.find("capped by --max-tokens").size(), 1u);
  EXPECT_TRUE(logs.find("ingest record").empty());
  EXPECT_FALSE(fs::exists(c.tmp / "metrics" / "buffer" / "pending"));
}

TEST(EvalPpl, UnregisteredCorpusIsRefusedBeforeAnythingIsRead) {
  testkit::TempDir tmp;
  PplOptions o;
  o.model = tmp / "no-model";  // nothing exists: any read would fail with its own message
  o.text_file = tmp / "no-corpus.txt";
  o.device = "cpu";
  // The last two names resemble summary fields, and must be refused just like an unknown corpus.
  for (const char* corpus : {"c4", "mean-nll", "scored_tokens"}) {
    o.corpus = corpus;
    std::ostringstream out;
    auto result = run_ppl(o, "run", out);
    ASSERT_FALSE(result.ok()) << corpus;
    const std::string text = error_text(result.error());
    EXPECT_EQ(text.rfind("--corpus '" + std::string(corpus) + "' cannot be recorded: ", 0), 0u) << text;
    EXPECT_NE(text.find("corpora it can record: wikitext2"), std::string::npos) << text;
    EXPECT_NE(text.find("Pass --corpus \"\" to measure without recording"), std::string::npos) << text;
  }
  // Both spellings are accepted, in line with the metric name that drops the hyphen.
  EXPECT_TRUE(check_recordable_corpus("wikitext-2").ok());
  EXPECT_TRUE(check_recordable_corpus("wikitext2").ok());
}

// Tokenizer and text are both in place, so the architecture is what stops the run.
TEST(EvalPpl, UnsupportedArchitectureNamesTheScorersFamilies) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Laguna;
  recipe.tokenizer = true;
  PplOptions o;
  o.model = testkit::write_model_folder(tmp / "laguna", recipe).dir;
  o.text_file = tmp.write("corpus.txt", "a few words of text to score here");
  o.ctx_window = 8;
  o.stride = 4;
  o.device = "cpu";
  std::ostringstream out;
  auto result = run_ppl(o, "run", out);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_text(result.error()),
            "ppl: arch 'LagunaForCausalLM' is not supported by the perplexity scorer (supported in this build: "
            "Gemma4ForConditionalGeneration, Qwen2ForCausalLM, Qwen3ForCausalLM)");
}

// A missing folder counts as zero files; directory_iterator would throw on it.
size_t buffer_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(EvalPpl, NamedCorpusIsIngestedOrLeftInTheBuffer) {
  Corpus c;
  const fs::path buffer = c.tmp / "metrics" / "buffer" / "pending";
  const fs::path db = c.tmp / "metrics" / "runs.db";
  PplOptions o = c.options();
  o.corpus = "wikitext-2";
  o.filing = RecordFiling{buffer, db};

  // No database that opens: the file waits for a replay.
  fs::create_directories(db);  // a folder where the file belongs
  std::ostringstream out;
  common::LogCapture kept;
  // The run still succeeds: a database that cannot be opened costs the filing, not the
  // measurement.
  ASSERT_TRUE(run_ppl(o, "run-1", out).ok());
  EXPECT_EQ(kept.find("ppl: cannot open metrics DB; leaving buffer file for replay").size(), 1u);
  EXPECT_EQ(buffer_files(buffer), 1u);
  // Both must go before the second run: the folder would block the database file, and the leftover
  // record would spoil the count of zero.
  fs::remove_all(db);
  fs::remove_all(buffer);

  // A migrated store takes the record and the file goes.
  ASSERT_TRUE(metrics::EventRecorder::open_at("setup", metrics::MetricsMode::Full, db).ok());
  common::LogCapture ingested;
  ASSERT_TRUE(run_ppl(o, "run-2", out).ok());
  auto done = ingested.find("ppl: ingested record into runs.db");
  ASSERT_EQ(done.size(), 1u) << out.str();
  // Log fields are compared as text. Six rows fit the record test above, where index 5 is a valid
  // metric.
  EXPECT_EQ(*done[0].field("inserted"), "6");
  EXPECT_EQ(buffer_files(buffer), 0u);
}

}  // namespace
}  // namespace tessel::commands
