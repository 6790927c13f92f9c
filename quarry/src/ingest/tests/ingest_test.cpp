/*
 * Runs whole ingest passes over real files in a temporary directory and checks the report, the
 * stored file states and the captured log. The fixture joins a source tree, an index database
 * beside it and tool loaders that count their calls and then fail; a test that needs a working
 * tool puts its own loader in place before the pass. Each run scans the tree and compares it with
 * the stored states, so a second run acts on what the first one left. The full-disk test does
 * without the fixture and works in a child process that reports through its exit code.
 */
#include "quarry/ingest/ingest.h"

#include <gtest/gtest.h>

#include "quarry/extract/readers.h"
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "quarry/core/sha256.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  // Must stay above db: members are built in this order and the database path comes from dir. On
  // the way out the order is reversed, so the database closes before its directory goes.
  testkit::TempDir dir;
  Config config;
  IndexDb db;
  int sidecar_calls = 0;
  int transcriber_calls = 0;
  // The default loaders capture this to count their calls, so a fixture must stay where it was
  // built and not be copied or moved.
  ToolLoaders loaders;

  Fixture() : db(std::move(*IndexDb::open(dir / "data" / "index.sqlite"))) {
    config.source.root = (dir / "root").string();
    config.index.database_path = (dir / "data" / "index.sqlite").string();
    fs::create_directories(dir / "root");
    loaders.ensure_sidecar = [this](const fs::path&) -> Result<std::unique_ptr<OcrSidecar>> {
      ++sidecar_calls;
      return common::fail(Error("no helper in tests"));
    };
    loaders.load_transcriber = [this](const Config&,
                                      const fs::path&) -> Result<std::shared_ptr<MediaTranscriber>> {
      ++transcriber_calls;
      return common::fail(Error("no model in tests"));
    };
  }

  // The stored states are read afresh at each call, so a plan reflects the passes before it.
  ScanPlan plan() { return scan::plan(*scan_tree(dir / "root", config), *db.file_states()); }
  IngestReport run(std::optional<fs::path> pause = std::nullopt) {
    return ingest::ingest(db, config, plan(), 1234, pause, loaders);
  }
  // A path without a stored state makes at() throw, which fails the test instead of giving an
  // empty status.
  std::string status(const std::string& rel) { return db.file_states()->at(rel).status; }
};

// Text beyond the readers' cap is not indexed, and that is said: a mark on the document, a
// warning naming the file and a part of the pass's summary. A whole file clears the mark.
TEST(IngestTest, TextCutAtTheCapIsMarkedAndSaid) {
  Fixture f;
  // Seven bytes over the cap, so the last word falls outside the indexed part.
  const std::string filler = std::string(kTextCapBytes, 'a') + " needle";
  f.dir.write("root/long.txt", filler);
  f.dir.write("root/long.html", "<p>" + std::string(kHtmlReadLimitBytes, 'b') + "</p><p>needle</p>");
  // Exactly at the cap is still whole. That is why only two of the three files count as cut.
  f.dir.write("root/exact.txt", std::string(kTextCapBytes, 'c'));
  common::LogCapture logs;
  auto report = f.run();
  EXPECT_EQ(report.text_cut, 2u);
  EXPECT_NE(report.summary().find("; 2 file(s) indexed only in part, their text being longer than 2 MiB"),
            std::string::npos)
      << report.summary();
  auto id = [&](const std::string& rel) { return f.db.document_by_path(rel)->value().id; };
  EXPECT_EQ(*f.db.text_cut(id("long.txt")), std::optional<int64_t>(kTextCapBytes));
  // Only the presence of a mark is checked for HTML, since its text length after the markup is
  // removed is not the file's length.
  EXPECT_TRUE(f.db.text_cut(id("long.html"))->has_value());
  EXPECT_EQ(*f.db.text_cut(id("exact.txt")), std::nullopt);
  EXPECT_EQ(*f.db.text_cut_count(), 2u);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "long.txt holds more text than the 2 MiB a file may give; only "
                                                    "its first 2097152 bytes of text are indexed"));

  // The new content makes the next plan index the file again, and the whole text clears its mark.
  // The HTML file keeps its own, so the count drops from 2 to 1.
  f.dir.write("root/long.txt", "short now");
  f.run();
  EXPECT_EQ(*f.db.text_cut(id("long.txt")), std::nullopt);
  EXPECT_EQ(*f.db.text_cut_count(), 1u);
}

TEST(IngestTest, AHungOcrHelperFailsItsFileAndThePassGoesOn) {
  using namespace std::chrono_literals;
  Fixture f;
  f.dir.write("root/stuck.pdf", "%PDF-1.4");
  f.dir.write("root/note.md", "# Note\n\nSome words.");
  // Answers the probe, then hangs on every document.
  const std::string hanging =
      "#!/bin/sh\n[ \"$1\" = probe ] && { echo '{\"ok\":true,\"version\":1}'; exit 0; }\nexec sleep 60\n";
  // Takes the place of the fixture's failing loader. It refers to the script text by reference,
  // which is sound because the pass runs before this test returns.
  f.loaders.ensure_sidecar = [&](const fs::path& bin) -> Result<std::unique_ptr<OcrSidecar>> {
    // The probe shares the short limit; a busy machine may need a few tries to start the shell.
    auto sidecar = Sidecar::ensure_program(bin, hanging, {.base = 200ms, .per_page = 0ms});
    for (int tries = 1; !sidecar.ok() && tries < 10; ++tries)
      sidecar = Sidecar::ensure_program(bin, hanging, {.base = 200ms, .per_page = 0ms});
    // Should the probe never succeed, the PDF would fail for another reason, and the message check
    // at the end would show this error instead of the time-out.
    if (!sidecar.ok()) return common::fail(sidecar.error());
    return std::unique_ptr<OcrSidecar>(std::make_unique<Sidecar>(std::move(sidecar).value()));
  };
  auto report = f.run();
  // The note is indexed although the PDF ran into the time limit: one file's failure does not end
  // the pass.
  EXPECT_EQ(report.indexed, 1u);
  EXPECT_EQ(report.errors, 1u);
  EXPECT_EQ(f.status("note.md"), "indexed");
  EXPECT_EQ(f.status("stuck.pdf"), "error");
  auto errors = *f.db.error_files(10);
  ASSERT_EQ(errors.size(), 1u);
  // The limit set above is 200 ms, while the message speaks of 1 s, so the wording must not be
  // read as the exact limit.
  EXPECT_EQ(errors[0].second, "ocr-helper pdf-text failed: no reply within 1 s; the helper was stopped");
}

TEST(IngestTest, EachKindEndsWithItsStatus) {
  Fixture f;
  f.dir.write("root/a.md", "# Alpha\n\nSome words about alpha.");
  f.dir.write("root/page.html", "<script>if (a<b) x();</script><p>Visible text</p>");
  // A file with no text still ends as indexed, not as an error, and is one of the three counted
  // below.
  f.dir.write("root/empty.txt", "");
  f.dir.write("root/scan.pdf", "%PDF-1.4");
  f.dir.write("root/song.mp3", "ID3");
  common::LogCapture logs;
  auto report = f.run();
  // The three text files need no tool. The PDF and the MP3 each need one whose loader fails, which
  // gives the two errors.
  EXPECT_EQ(report.summary(),
            "3 indexed, 0 pending, 0 evicted, 2 errors, 0 removed, 0 unchanged, 0 chunks embedded, 0 orphan "
            "embeddings pruned");
  EXPECT_EQ(f.sidecar_calls, 1);
  EXPECT_EQ(f.transcriber_calls, 1);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "OCR sidecar unavailable: no helper in tests"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "transcriber unavailable: no model in tests"));
  // The PDF gets a warning of its own, while the reason for the MP3 is looked for in the line that
  // closes the pass.
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "extraction failed for scan.pdf: OCR sidecar unavailable (see `quarry doctor`)"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "indexed a.md ("));
  EXPECT_EQ(f.status("scan.pdf"), "error");
  EXPECT_EQ(f.status("empty.txt"), "indexed");
  auto errors = *f.db.error_files(10);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].second, "OCR sidecar unavailable (see `quarry doctor`)");
  EXPECT_EQ(errors[1].second, "transcriber unavailable: no model in tests");
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "1 file(s) could not be extracted: transcriber unavailable: no model in tests — song.mp3"));
  auto page = *f.db.document_by_path("page.html");
  ASSERT_TRUE(page.has_value());
  // The page has no title element, so its title is the file name without the extension.
  EXPECT_EQ(page->title, "page");
  EXPECT_EQ(page->page_count, 1);
  EXPECT_EQ(f.db.search("Visible", 5)->size(), 1u);
  // The stored hash is that of the file's raw bytes, Markdown signs included.
  EXPECT_EQ(*f.db.file_states()->at("a.md").content_sha256, sha256_hex("# Alpha\n\nSome words about alpha."));

  // Failed files are retried at every pass; indexed ones are left alone.
  auto again = f.plan();
  EXPECT_EQ(again.unchanged, 3u);
  EXPECT_EQ(again.to_index.size(), 2u);
}

TEST(IngestTest, MediaWaitsWhileTranscriptionIsOff) {
  Fixture f;
  // Switched off is not a failure: the file is stored as pending with the reason, and the
  // transcriber is never loaded.
  f.config.transcription.enabled = false;
  f.dir.write("root/song.mp3", "ID3");
  auto report = f.run();
  EXPECT_EQ(report.pending, 1u);
  EXPECT_EQ(f.transcriber_calls, 0);
  EXPECT_EQ(f.status("song.mp3"), "pending");
  EXPECT_EQ(f.db.file_states()->at("song.mp3").error, "transcription is off ([transcription] enabled = false)");
  // A pending file stays in later plans, so it is picked up once transcription is switched on.
  EXPECT_EQ(f.plan().to_index.size(), 1u);
}

// Media in which the model heard nothing is not done for good: it waits, saying why, and a
// scan with another model tries again; the same model is not run on it again.
TEST(IngestTest, MediaWithoutSpeechWaitsForAnotherModel) {
  struct Silent final : MediaTranscriber {
    int calls = 0;
    Result<std::vector<std::string>> transcribe(const fs::path&, const fs::path&) override {
      ++calls;
      // One segment holding a single space: a transcript of nothing but white space counts as no
      // speech.
      return std::vector<std::string>{" "};
    }
  };
  Fixture f;
  // Shared with the loader, so the test can still read the call count after the passes.
  auto silent = std::make_shared<Silent>();
  f.loaders.load_transcriber = [silent](const Config&, const fs::path&) -> Result<std::shared_ptr<MediaTranscriber>> {
    return std::shared_ptr<MediaTranscriber>(silent);
  };
  f.config.transcription.whisper_model = "tiny";
  f.dir.write("root/wind.ogg", "OggS");
  // Makes the scan take the .ogg file whatever the default list holds.
  f.config.source.include_extensions.push_back("ogg");
  EXPECT_EQ(f.run().pending, 1u);
  EXPECT_EQ(f.db.file_states()->at("wind.ogg").error, "whisper model tiny heard no speech in it");
  // The file is again counted as pending, yet the call count stays at 1: the stored reason names
  // the same model, so it is not run again.
  EXPECT_EQ(f.run().pending, 1u);
  EXPECT_EQ(silent->calls, 1);
  // Another model name lifts the wait. The second call replaces the stored reason, which is why
  // the list below holds one entry with a count of 1 and not one for each model.
  f.config.transcription.whisper_model = "large-v3-turbo";
  f.run();
  EXPECT_EQ(silent->calls, 2);
  EXPECT_EQ(f.db.file_states()->at("wind.ogg").error, "whisper model large-v3-turbo heard no speech in it");
  auto reasons = f.db.pending_reasons();
  ASSERT_TRUE(reasons.ok());
  EXPECT_EQ(*reasons, (std::vector<std::pair<std::string, uint64_t>>{
                          {"whisper model large-v3-turbo heard no speech in it", 1}}));
}

TEST(IngestTest, EmptyPlanPreparesNoTools) {
  Fixture f;
  // Built by hand: three empty lists and a count of 7 unchanged files, which reaches the report as
  // it is. With no work to do, neither loader is called.
  auto report = ingest::ingest(f.db, f.config, ScanPlan{{}, {}, {}, 7}, 1, std::nullopt, f.loaders);
  EXPECT_EQ(report.summary(),
            "0 indexed, 0 pending, 0 evicted, 0 errors, 0 removed, 7 unchanged, 0 chunks embedded, 0 orphan "
            "embeddings pruned");
  EXPECT_EQ(f.sidecar_calls + f.transcriber_calls, 0);
}

TEST(IngestTest, HeldBackRemovalsAreRefusedAndReported) {
  Fixture f;
  f.dir.write("root/a.md", "a");
  f.run();
  common::LogCapture logs;
  ScanPlan plan;
  // A held-back removal is refused: the file keeps its row, and the refusal shows in the log and
  // in the summary.
  plan.held_back = {"a.md"};
  auto report = ingest::ingest(f.db, f.config, plan, 1, std::nullopt, f.loaders);
  EXPECT_TRUE(report.summary().ends_with("; REFUSED 1 suspicious removal(s) — see log"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Error, "refusing to remove 1 file(s) the scan no longer sees"));
  EXPECT_EQ(f.db.file_states()->size(), 1u);

  plan = ScanPlan{};
  // The second path has no row in the index. It counts neither as removed nor as an error, so the
  // totals are 1 and 0.
  plan.to_remove = {"a.md", "never-stored.md"};
  report = ingest::ingest(f.db, f.config, plan, 1, std::nullopt, f.loaders);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(report.errors, 0u);
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "removed a.md"));
}

TEST(IngestTest, FreshPauseFileYieldsBeforeTheNextFile) {
  Fixture f;
  f.dir.write("root/a.md", "a");
  f.dir.write("root/b.md", "b");
  f.dir.write("root/c.pdf", "%PDF-1.4");
  // Just written, so it counts as fresh. The pass stops before its first file and reports all
  // three as still to go.
  const auto pause = f.dir.write("data/pause", "");
  auto report = f.run(pause);
  EXPECT_EQ(report.files_to_go, 3u);
  EXPECT_EQ(report.indexed, 0u);
  EXPECT_EQ(f.sidecar_calls, 0);  // nothing is prepared or read while paused
  EXPECT_TRUE(report.summary().ends_with("; yielded with 3 file(s) to go"));
  // At just over ten minutes old, the pause file no longer holds the pass back. The two notes are
  // indexed; the PDF is not, as the helper fails to load.
  fs::last_write_time(pause, fs::file_time_type::clock::now() - std::chrono::seconds(601));
  EXPECT_EQ(f.run(pause).indexed, 2u);
}

// An unchanged file that fails the same way again is not reported again; the pass closes
// with one line counting what could not be extracted.
TEST(IngestTest, RepeatedFailuresOfUnchangedFilesAreReportedOnce) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.dir.write("root/scan" + std::to_string(i) + ".pdf", "%PDF-1.4");
  // Counts only warnings, so an entry of another level with the same words does not change the
  // result.
  auto warnings_about = [](const common::LogCapture& logs, std::string_view part) {
    size_t n = 0;
    for (const auto& e : logs.find(part))
      if (e.level == common::LogLevel::Warn) ++n;
    return n;
  };
  {
    // Each pass has a capture in its own scope, so the counts of one do not run into the next.
    common::LogCapture logs;
    f.run();
    EXPECT_EQ(warnings_about(logs, "extraction failed for scan"), 5u);
    EXPECT_EQ(warnings_about(logs, "5 file(s) could not be extracted: OCR sidecar unavailable"), 1u);
  }
  {
    common::LogCapture logs;
    f.run();
    // The files and their error are the same as before, so the single warnings are left out and
    // only the closing line remains.
    EXPECT_EQ(warnings_about(logs, "extraction failed for scan"), 0u);
    EXPECT_EQ(warnings_about(logs, "5 file(s) could not be extracted"), 1u);
    // The closing line alone still names the files.
    const auto closing = logs.find("5 file(s) could not be extracted");
    ASSERT_EQ(closing.size(), 1u);
    // The closing line names three of the five files and gives the rest as a number, 5 - 3 = 2.
    // Which three is left open; the loop below only counts them.
    EXPECT_TRUE(closing[0].message.ends_with(" and 2 more")) << closing[0].message;
    size_t named = 0;
    for (int i = 0; i < 5; ++i) named += closing[0].message.find("scan" + std::to_string(i) + ".pdf") != std::string::npos;
    EXPECT_EQ(named, 3u) << closing[0].message;
  }
  // New content makes this failure news again. The other four files are unchanged and stay quiet,
  // hence one warning.
  f.dir.write("root/scan3.pdf", "%PDF-1.5 changed");
  common::LogCapture logs;
  f.run();
  EXPECT_EQ(warnings_about(logs, "extraction failed for scan"), 1u);
}

// A full disk stops the pass at once with one message naming the index and the space it
// needs, keeping what was stored. The index lives on a small file system of its own, in a
// mount namespace of a child process (which needs root; elsewhere the test is skipped).
TEST(IngestTest, AFullDiskStopsThePassWithOneMessage) {
  testkit::TempDir dir;
  fs::create_directories(dir / "small");
  // 300 files of 600 words at nearly 8 bytes each make about 1.4 MB of text, far more than the 512
  // KiB file system can hold.
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // The start of the word run moves with the file number. As 997 is prime, no two of the 300
    // files begin with the same word, so their texts differ.
    for (int w = 0; w < 600; ++w) text += "word" + std::to_string((i * 31 + w) % 997) + " ";
    dir.write("root/n" + std::to_string(i) + ".md", text);
  }
  const pid_t child = ::fork();
  // The child leaves only through _exit. An ordinary return would run the destructor of dir and
  // delete the directory under the parent, and would go on with the remaining tests in a second
  // process.
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then all mounts made private so that
    // nothing spreads back to the host, and only then the small file system. Without the rights
    // for this, the child ends with 77 and the parent skips the test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=512k") != 0)
      ::_exit(77);
    Config config;
    config.source.root = (dir / "root").string();
    config.index.database_path = (dir / "small" / "index.sqlite").string();
    // Opened only after the mount; earlier, the path would have led to the ordinary disk.
    auto db = IndexDb::open(config.index.database_path);
    if (!db.ok()) ::_exit(1);
    common::LogCapture logs;
    auto report = ingest::ingest(*db, config, scan::plan(*scan_tree(dir / "root", config), {}), 1, std::nullopt);
    // Failed assertions in the child would not reach the parent's test result, so each check has
    // its own exit code, which tells which one failed.
    if (!report.halted) ::_exit(2);
    if (report.halted->find("the disk holding the index " + config.index.database_path + " is full") ==
        std::string::npos)
      ::_exit(3);
    if (report.halted->find("more is needed for the") == std::string::npos) ::_exit(4);
    size_t warnings = 0;
    for (const auto& e : logs.events())
      if (e.level == common::LogLevel::Warn) ++warnings;
    // Allows a message or two, but not one for each file that was left over.
    if (warnings > 2) ::_exit(5);
    if (report.indexed >= 300) ::_exit(6);
    // What the report counts as indexed must match the rows in the database: no file counted
    // without being stored, and none stored halfway.
    if (db->file_states()->size() != report.indexed) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code; -1 makes the check below fail.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quarry
