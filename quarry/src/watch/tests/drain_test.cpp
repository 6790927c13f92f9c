/*
 * Runs whole passes with drain() on a temporary tree and judges them by two things: the captured
 * log lines and the index, opened again read-only. Tree supplies the folders, a configuration and
 * a fake chat server, so a test writes its files, adjusts the configuration or the hooks and then
 * calls drain(). Each cycle with something to report logs one summary line, so counting those
 * lines counts the cycles of a pass. The first and the last test need no pass: they call the
 * timing functions and embed_all_missing() directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/log.h"
#include "quarry/chunk/chunker.h"
#include "quarry/enrich/enrich.h"
#include "quarry/watch/watch.h"
#include "testkit/fake_openai.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WatchTimingsTest, FloorsAndTexts) {
  // Inputs and the values they are clamped to. Zero is lifted to the floors, 100 ms and one
  // minute, while the largest integers are cut to 30 days, which is 720 h or 2592000 s.
  struct Case {
    uint64_t debounce_ms;
    uint32_t minutes;
    std::chrono::milliseconds debounce, periodic;
    const char* text;
  } cases[] = {
      {0, 0, 100ms, 60s, "100ms"},
      {2000, 360, 2000ms, 360min, "2s"},
      {2500, 1, 2500ms, 60s, "2.5s"},
      {1001, 2, 1001ms, 120s, "1.001s"},
      {UINT64_MAX, UINT32_MAX, 720h, 720h, "2592000s"},  // capped so that no deadline overflows
  };
  for (const auto& c : cases) {
    Config config;
    config.watch.debounce_ms = c.debounce_ms;
    config.watch.full_scan_interval_minutes = c.minutes;
    const WatchTimings t = watch_timings(config);
    EXPECT_EQ(t.debounce, c.debounce) << c.debounce_ms;
    EXPECT_EQ(t.periodic, c.periodic) << c.minutes;
    // Whole seconds print without a fraction, and otherwise trailing zeros go: 2500 ms becomes
    // "2.500" and then "2.5s", while 1001 ms keeps all three digits.
    EXPECT_EQ(duration_text(t.debounce), c.text);
    EXPECT_EQ(t.periodic_for(true), c.periodic);
    // With a folder unwatched the interval is at most a minute, so 360 min drops to 60 s and 60 s
    // stays.
    EXPECT_EQ(t.periodic_for(false), std::min<std::chrono::milliseconds>(c.periodic, 60s));
  }
}

// A source root, an index beside it and the fakes a pass needs. hooks points at the loaders member
// of the same object, so a Tree must stay where it was built: a copy would still use the loaders
// of the first.
struct Tree {
  testkit::TempDir dir;
  testkit::FakeHttpServer model;
  Config config;
  ToolLoaders loaders;
  PassHooks hooks;

  Tree() {
    fs::create_directories(dir / "root");
    config.source.root = (dir / "root").string();
    config.index.database_path = (dir / "data" / "index.sqlite").string();
    config.embeddings.provider = "debug-hash";
    config.llm.base_url = model.base_url() + "/v1";
    // Every chat request gets this same valid answer, so enrichment succeeds whatever the document
    // says.
    testkit::serve_chat_completions(model, [](const std::string&) {
      return R"({"title":"T","doc_type":"notes","summary":"A summary.","facts":[],"tags":[]})";
    });
    loaders.ensure_sidecar = [](const fs::path&) -> Result<std::unique_ptr<OcrSidecar>> {
      return common::fail(Error("no helper in tests"));
    };
    loaders.load_transcriber = [](const Config&, const fs::path&) -> Result<std::shared_ptr<MediaTranscriber>> {
      return common::fail(Error("no model in tests"));
    };
    hooks.loaders = &loaders;
  }

  // A file whose modification time puts it `age` seconds in the past.
  void file(const std::string& rel, const std::string& text, int age = 0) {
    const fs::path path = dir.write("root/" + rel, text);
    // The base of 1000 s puts every file in the past, and a larger age makes it older still.
    // Distinct ages give the newest-first order one possible outcome.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(1000 + age));
  }
  // Opens a new connection per call, so it also works from inside a hook while a pass is running.
  // The index has to exist already, since the result is dereferenced unchecked.
  IndexDb db() { return std::move(*IndexDb::open_read_only(dir / "data" / "index.sqlite")); }
};

std::vector<std::string> messages(const common::LogCapture& logs, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : logs.find(part)) out.push_back(e.message);
  return out;
}

TEST(DrainTest, CappedCyclesTakeTheNewestAndEnrichOnlyAtTheEnd) {
  Tree t;
  for (int i = 0; i < 5; ++i) t.file("f" + std::to_string(i) + ".md", "file number " + std::to_string(i), i);
  // Five files at two per cycle make cycles of 2, 2 and 1, which the three summaries below show in
  // that order.
  t.config.watch.max_files_per_pass = 2;
  common::LogCapture logs;
  drain(t.config, t.hooks);
  const auto summaries = messages(logs, "orphan embeddings pruned");
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_TRUE(summaries[0].starts_with("2 indexed, ")) << summaries[0];
  EXPECT_TRUE(summaries[1].starts_with("2 indexed, ")) << summaries[1];
  EXPECT_TRUE(summaries[2].starts_with("1 indexed, ")) << summaries[2];
  // The trailing "f" picks the lines for single files; in a summary a comma follows "indexed".
  const auto indexed = messages(logs, "indexed f");
  ASSERT_EQ(indexed.size(), 5u);
  EXPECT_TRUE(indexed[0].starts_with("indexed f0.md")) << indexed[0];  // newest first
  EXPECT_TRUE(indexed[4].starts_with("indexed f4.md")) << indexed[4];
  // Comparing the whole list proves that enrichment began once, for all five documents, and not
  // once per cycle.
  EXPECT_EQ(messages(logs, "enriching "), std::vector<std::string>{"enriching 5 document(s)"});
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "enrichment: 5 enriched, 0 failed"));

  IndexDb db = t.db();
  // The fallback of 99 makes a failed read differ from the expected number instead of passing as
  // zero.
  EXPECT_EQ(db.index_backlog()->value_or(99), 0u);
  EXPECT_TRUE(db.last_scan_ms()->has_value());
  EXPECT_TRUE(db.missing_embeddings()->empty());  // the summary chunks got vectors too
  EXPECT_EQ(db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 0u);

  // Nothing changed: the next pass logs no summary line.
  common::LogCapture quiet;
  drain(t.config, t.hooks);
  EXPECT_TRUE(messages(quiet, "orphan embeddings pruned").empty());
}

TEST(DrainTest, CycleOfFailuresEndsThePassWithTheRestAsBacklog) {
  Tree t;
  for (int i = 0; i < 3; ++i) t.file("scan" + std::to_string(i) + ".pdf", "%PDF-1.4", i);
  t.config.watch.max_files_per_pass = 2;
  common::LogCapture logs;
  drain(t.config, t.hooks);
  const auto summaries = messages(logs, "orphan embeddings pruned");
  // Both files of the first cycle fail, so no second cycle starts, and the third file is the
  // backlog of 1 checked below.
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].starts_with("0 indexed, 0 pending, 0 evicted, 2 errors")) << summaries[0];
  EXPECT_EQ(t.db().index_backlog()->value_or(99), 1u);
}

TEST(DrainTest, FreshPauseWaitsInsteadOfRescanning) {
  Tree t;
  for (int i = 0; i < 3; ++i) t.file("f" + std::to_string(i) + ".md", "text " + std::to_string(i), i);
  const fs::path pause = t.dir.write("data/pause", "");
  // The pause runs 600 s from the file's modification time, so a touch 100 s ago leaves about 500
  // s.
  fs::last_write_time(pause, fs::file_time_type::clock::now() - 100s);

  std::vector<std::chrono::milliseconds> waits;
  std::vector<uint64_t> backlog_seen;
  // Stands in for the watch loop's wait. The first call asks for a rescan, which finds the pause
  // still on and waits again; the second renews the pause; the third ages the file by 600 s, so
  // the next look finds the pause over and the last cycle indexes.
  t.hooks.wait_paused = [&](std::chrono::milliseconds left) {
    waits.push_back(left);
    backlog_seen.push_back(t.db().index_backlog()->value_or(99));
    switch (waits.size()) {
      case 1: return AfterPauseWait::NextCycle;  // a change arrived: one rescan, still paused
      case 2:
        fs::last_write_time(pause, fs::file_time_type::clock::now());  // the app touches the file
        return AfterPauseWait::KeepWaiting;
      default:
        fs::last_write_time(pause, fs::file_time_type::clock::now() - 600s);  // time passes
        return AfterPauseWait::KeepWaiting;
    }
  };
  common::LogCapture logs;
  drain(t.config, t.hooks);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GT(waits[0], 490s);
  // The time left shrinks while the test runs, hence a window of 10 s below the full value rather
  // than an exact match.
  EXPECT_LE(waits[0], 500s);
  EXPECT_GT(waits[2], 590s);  // measured again from the new touch
  // The backlog is already in the index when the wait begins, so other readers see the three files
  // during the pause.
  EXPECT_EQ(backlog_seen, (std::vector<uint64_t>{3, 3, 3}));
  const auto summaries = messages(logs, "orphan embeddings pruned");
  ASSERT_EQ(summaries.size(), 3u);  // two paused cycles, then the one that indexes
  EXPECT_TRUE(summaries[0].ends_with("; yielded with 3 file(s) to go")) << summaries[0];
  EXPECT_TRUE(summaries[2].starts_with("3 indexed")) << summaries[2];
  EXPECT_EQ(t.db().index_backlog()->value_or(99), 0u);

  // Asked to end (the watcher stops) while paused, the pass ends without another cycle.
  t.file("new.md", "new", 0);
  fs::last_write_time(pause, fs::file_time_type::clock::now());
  t.hooks.wait_paused = [](std::chrono::milliseconds) { return AfterPauseWait::EndPass; };
  common::LogCapture ended;
  drain(t.config, t.hooks);
  EXPECT_EQ(messages(ended, "orphan embeddings pruned").size(), 1u);
}

TEST(DrainTest, FailuresAreLoggedNotReturned) {
  Tree t;
  t.file("a.md", "alpha");
  // A regular file in place of a folder makes it impossible to create the index below it.
  t.dir.write("blocker", "a file where the index folder should be");
  Config broken = t.config;
  broken.index.database_path = (t.dir / "blocker" / "index.sqlite").string();
  common::LogCapture logs;
  drain(broken, t.hooks);
  EXPECT_TRUE(logs.contains(common::LogLevel::Error, "pass failed: "));

  // A model that cannot be reached leaves the documents pending; the pass itself is fine.
  Tree offline;
  offline.file("a.md", "alpha");
  offline.config.llm.base_url = "http://192.168.1.5:1234/v1";
  common::LogCapture skipped;
  drain(offline.config, offline.hooks);
  EXPECT_TRUE(skipped.contains(common::LogLevel::Warn, "enrichment pass skipped: llm.base_url"));
  // Tells this case from the one above: skipped enrichment is a warning, and only a pass that
  // breaks off logs this error.
  EXPECT_FALSE(skipped.contains(common::LogLevel::Error, "pass failed"));
}

TEST(DrainTest, EnrichmentComesInBatchesAndCanBeTurnedOff) {
  Tree t;
  for (int i = 0; i < 3; ++i) t.file("f" + std::to_string(i) + ".md", "file " + std::to_string(i), i);
  t.hooks.enrich_bounds.batch = 2;
  const PassOutcome first = drain(t.config, t.hooks);
  ASSERT_TRUE(first.enrich_again);  // a document is left: go on without waiting for a change
  // The time is already due, so the watch loop, which waits until the earlier of this and its
  // periodic deadline, starts the next pass at once.
  EXPECT_LE(*first.enrich_again, std::chrono::steady_clock::now());
  EXPECT_EQ(t.db().documents_needing_enrichment(false, kNoEnrichLimit)->size(), 1u);
  // The second pass takes the one document left over from the batch of two, and nothing remains to
  // ask for another.
  EXPECT_FALSE(drain(t.config, t.hooks).enrich_again);
  EXPECT_TRUE(t.db().documents_needing_enrichment(false, kNoEnrichLimit)->empty());

  Tree off;
  off.file("a.md", "alpha");
  off.config.llm.enrich = false;
  EXPECT_FALSE(drain(off.config, off.hooks).enrich_again);
  EXPECT_TRUE(off.db().search("alpha", 5)->size() == 1);
  // Turning enrichment off leaves indexing and search working, and the model gets no request at
  // all.
  EXPECT_TRUE(off.model.requests().empty());
}

TEST(DrainTest, EmbedderIsBuiltOnlyWhenAVectorIsMissing) {
  Tree t;
  IndexDb db = std::move(*IndexDb::open(t.dir / "data" / "index.sqlite"));
  t.config.embeddings.provider = "no-such-provider";
  // The unknown provider goes unnoticed while no chunk lacks a vector, which shows that the
  // embedder is not built. The same call fails once a chunk is stored below.
  EXPECT_EQ(embed_all_missing(db, t.config).value_or(99), 0u);
  auto pieces = chunk::chunk_text("some text", 750, 80);
  ASSERT_TRUE(db.upsert_indexed_file("a.md", "markdown", 1, 1, "h", std::nullopt, std::nullopt, pieces, 1).ok());
  EXPECT_TRUE(embed_all_missing(db, t.config).error().display().starts_with("unknown embeddings.provider"));
  t.config.embeddings.provider = "debug-hash";
  EXPECT_EQ(embed_all_missing(db, t.config).value_or(99), 1u);
}

}  // namespace
}  // namespace quarry
