/*
 * Runs a scan in-process over a temporary folder with one small document, then checks three
 * things: the summary written to the stream, the captured log, and the index reopened from disk.
 * The enrichment pass is handed to run_scan as a function, so lambdas that fail, count calls or
 * look into the index can stand in for it. Where a scan has to succeed although a model or
 * embedder does not, the tests expect an ok result and the reason in the log, the summary or the
 * file's state.
 */
#include "quarry/cli/scan_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

// The database lies in data/, outside the scanned docs/, so the index never turns up among the
// documents. One short file gives one chunk, which is where the "1 indexed" and "1 chunks
// embedded" in the summaries below come from.
struct Fixture {
  testkit::TempDir dir;
  Config config;
  Fixture() {
    config.source.root = (dir / "docs").string();
    config.index.database_path = (dir / "data/index.sqlite").string();
    config.embeddings.provider = "debug-hash";
    dir.write("docs/a.md", "apples and pears");
  }
};

TEST(ScanCommandTest, FailedEnrichmentIsAWarningAndTheScanCompletes) {
  Fixture f;
  common::LogCapture logs;
  std::ostringstream out;
  EnrichPass failing = [](IndexDb&, const Config&, std::ostream&) -> Result<std::optional<std::string>> {
    return common::fail(Error("connection refused").context("could not reach the language model"));
  };
  auto result = run_scan(f.config, ScanCmd{}, out, failing);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // The context comes before the cause when an error is displayed, so the message reads from the
  // step that failed down to the reason.
  EXPECT_TRUE(
      logs.contains(common::LogLevel::Warn,
                    "enrichment pass skipped: could not reach the language model: connection refused"));
  // The whole output is compared, which also shows that the failed pass adds no line here; it is
  // told in the log alone.
  EXPECT_EQ(out.str(),
            "1 indexed, 0 pending, 0 evicted, 0 errors, 0 removed, 0 unchanged, 1 chunks embedded, 0 orphan "
            "embeddings "
            "pruned\n");
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  EXPECT_TRUE(db->last_scan_ms()->has_value());
}

TEST(ScanCommandTest, EnrichmentSummaryIsPrintedOnlyWhenItDidSomething) {
  Fixture f;
  std::ostringstream quiet, busy;
  int calls = 0;
  // An empty optional means the pass had nothing to report, which is different from an error and
  // from a summary text.
  EnrichPass nothing = [&](IndexDb&, const Config&, std::ostream&) -> Result<std::optional<std::string>> {
    ++calls;
    return std::optional<std::string>();
  };
  EnrichPass some = [](IndexDb&, const Config&, std::ostream&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("1 enriched, 0 failed");
  };
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, quiet, nothing).ok());
  EXPECT_EQ(quiet.str().find("enrichment:"), std::string::npos);
  ScanCmd no_enrich;
  no_enrich.no_enrich = true;
  ASSERT_TRUE(run_scan(f.config, no_enrich, quiet, nothing).ok());
  Config off = f.config;
  off.llm.enrich = false;
  ASSERT_TRUE(run_scan(off, ScanCmd{}, quiet, nothing).ok());
  // Three scans were given the counting pass, but the flag stopped the second and the config the
  // third, so only the first called it.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, busy, some).ok());
  // The earlier scans already indexed the document, so this one starts its summary with "0
  // indexed". The enrichment line comes before the summary.
  EXPECT_TRUE(busy.str().starts_with("enrichment: 1 enriched, 0 failed\n0 indexed")) << busy.str();
}

// Against a model that never finishes a chat the scan still returns, saying how many documents
// stay pending and how to go on; what it waits on is said while it waits.
TEST(ScanCommandTest, AStalledModelLeavesEnrichmentPendingAndSaysSo) {
  Fixture f;
  testkit::FakeHttpServer model;
  model.on("GET", "/v1/models", [](const auto&) { return testkit::FakeHttpServer::Reply(200, R"({"data":[]})"); });
  model.on("POST", "/v1/chat/completions", [](const auto&) {
    // The reply begins with status 200 and an empty chunk and is then held open. The client is
    // connected and sees no failure, so only the time limit can end its wait.
    testkit::FakeHttpServer::Reply stalled(200, "");
    stalled.chunks = {{"", std::chrono::milliseconds(0)}};
    stalled.holdOpen = true;
    return stalled;
  });
  f.config.llm.base_url = model.base_url() + "/v1";
  std::ostringstream out, note;
  const EnrichPass pass = scan_enrich_pass(std::chrono::milliseconds(400));
  // The pass writes its waiting message to the stream it is given. Passing note instead of the
  // scan's own stream lets that message be compared apart from the summary.
  EnrichPass noted = [&](IndexDb& db, const Config& config, std::ostream&) { return pass(db, config, note); };
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, out, noted).ok());
  EXPECT_EQ(note.str(), "enrichment: asking the language model at " + f.config.llm.base_url +
                            " about 1 document(s), for at most 400 ms (`quarry scan --no-enrich` skips this)\n");
  // The document still counts as indexed: running out of time leaves only its enrichment undone.
  EXPECT_TRUE(out.str().starts_with(
      "enrichment: 0 enriched, 0 failed; 1 document(s) still wait for enrichment after 400 ms — `quarry enrich` "
      "works through them without a time limit, and the watcher does in the background; `quarry scan "
      "--no-enrich` skips this step\n1 indexed, "))
      << out.str();
}

// The files are searchable in full, vectors included, before the model is asked anything.
TEST(ScanCommandTest, EnrichmentWaitsForTheVectorsNotTheOtherWayRound) {
  Fixture f;
  std::optional<size_t> missing_when_asked;
  // The optional starts empty, so a pass that is never called fails the comparison with 0 below
  // instead of passing unnoticed.
  EnrichPass watching = [&](IndexDb& db, const Config&, std::ostream&) -> Result<std::optional<std::string>> {
    missing_when_asked = db.missing_embeddings()->size();
    return std::optional<std::string>("0 enriched, 1 failed");
  };
  std::ostringstream out;
  ASSERT_TRUE(run_scan(f.config, ScanCmd{}, out, watching).ok());
  EXPECT_EQ(missing_when_asked, std::optional<size_t>(0));
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  EXPECT_TRUE(db->last_scan_ms()->has_value());
}

// An embedder that cannot be built or reached leaves keyword search working: the scan says
// once that semantic search is off and how to turn it on, and still completes and is recorded.
TEST(ScanCommandTest, WithoutAnEmbedderTheScanCompletesAndSaysSemanticSearchIsOff) {
  Fixture f;
  f.config.embeddings.provider = "openai-compatible";
  f.config.embeddings.base_url = "http://127.0.0.1:1/v1";  // nothing listens there
  common::LogCapture logs;
  std::ostringstream out;
  auto result = run_scan(f.config, ScanCmd{}, out);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // The file is indexed with 0 chunks embedded and 0 errors: a missing embedder is not counted
  // against the file.
  EXPECT_EQ(out.str(),
            "1 indexed, 0 pending, 0 evicted, 0 errors, 0 removed, 0 unchanged, 0 chunks embedded, 0 orphan "
            "embeddings pruned\n");
  auto told = logs.find("semantic search is off: ");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].message.find("embeddings request to http://127.0.0.1:1/v1 failed"), std::string::npos);
  EXPECT_EQ(told[0].level, common::LogLevel::Warn);
  EXPECT_NE(told[0].message.find("\"embedded\""), std::string::npos);
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  EXPECT_EQ(db->file_states()->size(), 1u);
  EXPECT_TRUE(db->last_scan_ms()->has_value());
  EXPECT_EQ(db->search("apples", 10)->size(), 1u);
}

// whisper.cpp's test model stands in the models folder where a first run downloads the real
// one. Its weights are not trained, so it hears no speech in the recording: the file waits,
// saying so, for a model that does (another whisper_model transcribes it again).
TEST(ScanCommandTest, AWavRecordingIsTranscribedAndWaitsWhenNoSpeechIsHeard) {
  Fixture f;
  f.config.source.include_extensions.push_back("wav");
  f.config.transcription.whisper_model = "tiny";
  const std::filesystem::path fixtures = WHISPER_FIXTURES;
  // The models folder lies beside the database, and the file name carries the configured model:
  // "tiny" is looked up as ggml-tiny.bin.
  std::filesystem::create_directories(f.dir / "data/models/whisper");
  std::filesystem::copy_file(fixtures / "models/for-tests-ggml-tiny.bin", f.dir / "data/models/whisper/ggml-tiny.bin");
  std::filesystem::copy_file(fixtures / "samples/jfk.wav", f.dir / "docs/memo.wav");
  std::ostringstream out;
  auto result = run_scan(f.config, ScanCmd{}, out);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // a.md is the one indexed and memo.wav the one pending. A recording without speech is not an
  // error in the counts, though its reason is kept in the state's error field.
  EXPECT_TRUE(out.str().starts_with("1 indexed, 1 pending, 0 evicted, 0 errors")) << out.str();
  auto db = IndexDb::open(f.dir / "data/index.sqlite");
  const FileState memo = db->file_states()->at("memo.wav");
  EXPECT_EQ(memo.status, "pending");
  EXPECT_EQ(memo.error, "whisper model tiny heard no speech in it");
}

// The arguments are files done, files in all and seconds passed. 200 files in 2 s is 100 files/s,
// so the other 800 need 8 s; 10900 left at that rate need 109 s, shown as 1 min 49 s. With nothing
// done there is no rate to tell, and with nothing left no time.
TEST(ScanCommandTest, ProgressLineTellsRateAndTimeLeft) {
  EXPECT_EQ(progress_line(0, 10, 0), "scan: 0 of 10 files");
  EXPECT_EQ(progress_line(200, 1000, 2.0), "scan: 200 of 1000 files, 100 files/s, about 8 s left");
  EXPECT_EQ(progress_line(100, 11000, 1.0), "scan: 100 of 11000 files, 100 files/s, about 1 min 49 s left");
  EXPECT_EQ(progress_line(1000, 1000, 4.0), "scan: 1000 of 1000 files, 250 files/s");
}

}  // namespace
}  // namespace quarry::cli
