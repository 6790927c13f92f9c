/*
 * Tests Sidecar with real child processes: a small shell script takes the helper's place, and
 * files beside it decide what it prints, how it exits and how long it sleeps. Fixture gives a test
 * its own folder, writes those files and reads back the log of command lines. The script looks at
 * the files on each run, so a test can change the answer between two requests to the same Sidecar.
 * The last test installs the carried program instead and gives it real PDF files.
 */
#include "quarry/sidecar/sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/documents.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in helper: it notes each command line in "calls" and answers a verb with the files
// VERB.out, VERB.err and VERB.status beside it (after sleeping VERB.sleep seconds when that
// file exists); probe answers ok by default.
constexpr std::string_view kScript = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
[ -f "$d/$1.sleep" ] && sleep "$(cat "$d/$1.sleep")"
if [ -f "$d/$1.out" ]; then cat "$d/$1.out"; elif [ "$1" = probe ]; then echo '{"ok":true,"version":1}'; fi
[ -f "$d/$1.err" ] && cat "$d/$1.err" >&2
exit $(cat "$d/$1.status" 2>/dev/null || echo 0)
)sh";

struct Fixture {
  // Must stay before bin, whose initialiser uses it; members are initialised in the order they are
  // declared.
  testkit::TempDir dir;
  // Two levels that do not exist yet, so installing has to create the parent as well.
  fs::path bin = dir / "index" / "bin";

  // Writes all three files each time, so a later answer for the same verb also resets the status
  // and error text of the earlier one. Each stream is a temporary that closes at the end of its
  // statement, so the contents are in place before a helper starts.
  void answer(const std::string& verb, std::string_view out, int status = 0, std::string_view err = "") const {
    // A test may set the probe's answer before ensure has made the folder.
    fs::create_directories(bin);
    std::ofstream(bin / (verb + ".out")) << out;
    std::ofstream(bin / (verb + ".status")) << status;
    std::ofstream(bin / (verb + ".err")) << err;
  }
  std::string calls() const { return testkit::read_file(bin / "calls"); }
  Result<Sidecar> ensure(const SidecarLimits& limits = {}) const { return Sidecar::ensure_program(bin, kScript, limits); }
};

// Tells a rewritten file from an untouched one: a rename puts a different inode at the path, even
// when the contents are equal.
ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(SidecarTest, InstallsOnceReplacesChangedFilesAndProbesEveryTime) {
  Fixture f;
  auto first = f.ensure();
  ASSERT_TRUE(first.ok()) << first.error().display();
  const fs::path file = f.bin / "ocr-helper";
  EXPECT_EQ(first->path(), file);
  EXPECT_EQ(testkit::read_file(file), kScript);
  // The mask keeps only the read, write and execute bits for owner, group and others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  const ino_t installed = inode(file);

  ASSERT_TRUE(f.ensure().ok());
  EXPECT_EQ(inode(file), installed) << "an unchanged helper is not written again";
  // Two calls to ensure leave two probes in the log, although only the first wrote the file.
  EXPECT_EQ(f.calls(), "probe\nprobe\n");

  std::string damaged(kScript);
  // Changes only the last byte, a newline, and keeps the length, so comparing sizes would not
  // notice the damage.
  damaged.back() = ' ';
  std::ofstream(file, std::ios::trunc) << damaged;
  ASSERT_TRUE(f.ensure().ok());
  EXPECT_EQ(testkit::read_file(file), kScript);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Only the helper and what it wrote itself: no temporary file is left behind.
  size_t entries = 0;
  // The comparison adds 1 for each name other than "calls", the script's own log.
  for (const auto& entry : fs::directory_iterator(f.bin)) entries += entry.path().filename() != "calls";
  EXPECT_EQ(entries, 1u);
}

TEST(SidecarTest, ProbeAnswersAreCheckedStrictly) {
  // Errors are compared by their start, so a row can leave the end of a message open, as
  // "trailing" does. The accepted rows show that unknown fields, any field order and blank space
  // after the object are allowed.
  const struct {
    std::string out;
    int status;
    std::string error;  // empty: accepted; else the start of the error
  } cases[] = {
      {R"({"ok":true,"version":7})", 0, ""},
      {R"({"version":1,"extra":[1,2],"ok":true})" "\n  \n", 0, ""},
      {R"({"ok":false,"version":1})", 0, "OCR sidecar probe reported not-ok"},
      {R"({"ok":true})", 0, "ocr-helper probe returned unexpected JSON: missing field `version`"},
      {R"({"ok":true,"version":1,"ok":true})", 0, "ocr-helper probe returned unexpected JSON: duplicate field `ok`"},
      {R"({"ok":true,"version":-1})", 0, "ocr-helper probe returned unexpected JSON: version: invalid value"},
      {R"({"ok":true,"version":1.5})", 0, "ocr-helper probe returned unexpected JSON: version: invalid type"},
      {R"({"ok":true,"version":1} {"ok":true,"version":1})", 0, "ocr-helper probe returned unexpected JSON: trailing"},
      {R"({"ok":true,"version":1})", 1, "ocr-helper probe failed: the helper's complaint"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no answer file or installed helper is left from the row
    // before.
    Fixture f;
    // The same complaint goes to the error output in all rows. With status 0 it must not matter;
    // with status 1 it becomes the reason, without its spaces and newline.
    f.answer("probe", c.out, c.status, "  the helper's complaint\n");
    auto sidecar = f.ensure();
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(sidecar.ok()) << c.out << ": " << sidecar.error().display();
    } else {
      ASSERT_FALSE(sidecar.ok()) << c.out;
      EXPECT_EQ(sidecar.error().display().substr(0, c.error.size()), c.error) << sidecar.error().display();
    }
  }
}

TEST(SidecarTest, RequestsPassTheirArgumentsAndReadTheReply) {
  Fixture f;
  auto sidecar = *f.ensure();
  // Deliberately unsorted: the log below must show 3,0,12 in this order.
  const uint64_t pages[] = {3, 0, 12};
  // Answers two of the three pages asked for; the missing page 12 is not an error.
  f.answer("ocr-pdf", R"({"pages":[{"index":3,"text":"a","confidence":0.5},{"index":0,"text":"b","confidence":1}]})");
  auto ocr = sidecar.ocr_pdf("/docs/a b.pdf", pages, 300);
  ASSERT_TRUE(ocr.ok()) << ocr.error().display();
  ASSERT_EQ(ocr->size(), 2u);
  EXPECT_EQ((*ocr)[0].index, 3u);
  EXPECT_EQ((*ocr)[1].text, "b");
  EXPECT_DOUBLE_EQ((*ocr)[1].confidence, 1.0);

  f.answer("render-pdf", R"({"pages":[{"index":0,"pngBase64":"iVBO"}]})");
  // The span covers only the first element, page 3, which the log shows as "3 150". The reply's
  // index 0 is accepted all the same.
  EXPECT_EQ(sidecar.render_pdf("/docs/a.pdf", std::span(pages, 1), 150)->front().png_base64, "iVBO");
  f.answer("pdf-text", R"({"pageCount":2,"pages":[{"index":1,"text":"x"}]})");
  EXPECT_EQ(sidecar.pdf_text("/docs/a.pdf")->page_count, 2u);
  // The first line is the probe from ensure; each request then adds exactly one line. The script
  // joins its arguments with spaces, so the log does not show where one ends.
  EXPECT_EQ(f.calls(), "probe\nocr-pdf /docs/a b.pdf 3,0,12 300\nrender-pdf /docs/a.pdf 3 150\npdf-text /docs/a.pdf\n");

  // No pages: no helper run.
  EXPECT_TRUE(sidecar.ocr_pdf("/docs/a.pdf", {}, 300)->empty());
  EXPECT_TRUE(sidecar.render_pdf("/docs/a.pdf", {}, 150)->empty());
  // The earlier OCR request was for "a b.pdf", so this text could only come from the call with no
  // pages.
  EXPECT_EQ(f.calls().find("ocr-pdf /docs/a.pdf"), std::string::npos);

  // A picture's reply gives its last page; none is an error.
  f.answer("ocr-image", R"({"pages":[{"index":0,"text":"old","confidence":0},{"index":0,"text":"new","confidence":0.25}]})");
  EXPECT_EQ(sidecar.ocr_image("/p.png")->text, "new");
  f.answer("ocr-image", R"({"pages":[]})");
  EXPECT_EQ(sidecar.ocr_image("/p.png").error().display(), "sidecar returned no page for the image");
  f.answer("render-image", R"({"pages":[]})");
  EXPECT_EQ(sidecar.render_image("/p.png").error().display(), "sidecar returned no rendered image");

  // The JSON lacks `pages` as well, yet the error is the helper's complaint, because the exit
  // status is looked at first.
  f.answer("pdf-text", "{\"pageCount\":1}", 1, "PDF /docs/a.pdf is password-protected\n");
  EXPECT_EQ(sidecar.pdf_text("/docs/a.pdf").error().display(),
            "ocr-helper pdf-text failed: PDF /docs/a.pdf is password-protected");
  f.answer("pdf-text", R"({"pageCount":1,"pages":[{"index":0}]})");
  // message() gives only the outermost text; display() would add the cause after it.
  EXPECT_EQ(sidecar.pdf_text("/docs/a.pdf").error().message(), "ocr-helper pdf-text returned unexpected JSON");

  // The program is not installed again between requests, so a removed file shows up as a failed
  // start, worded differently from a failed run.
  fs::remove(sidecar.path());
  const auto gone = sidecar.pdf_text("/docs/a.pdf");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(),
            "could not run " + sidecar.path().string() + ": No such file or directory (os error 2)");
}

TEST(SidecarTest, AHungOrFloodingHelperIsStoppedAndItsRequestFails) {
  Fixture f;
  // The start-up probe runs under the same short limit; on a busy machine starting the shell
  // alone can take longer, so it gets a few tries. The requests below are what is tested.
  auto started = f.ensure({.base = 400ms, .per_page = 0ms, .max_reply_bytes = 1 << 20});
  // Ten tries at most: the one above and up to nine here.
  for (int tries = 1; !started.ok() && tries < 10; ++tries)
    started = f.ensure({.base = 400ms, .per_page = 0ms, .max_reply_bytes = 1 << 20});
  ASSERT_TRUE(started.ok()) << started.error().display();
  auto sidecar = std::move(started).value();
  // Far longer than the limit of 400 ms + 1 × 0 ms, so the run can end only by being stopped.
  std::ofstream(f.bin / "ocr-pdf.sleep") << 60;
  const uint64_t page = 0;
  auto hung = sidecar.ocr_pdf("/docs/broken.pdf", std::span(&page, 1), 300);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().display(), "ocr-helper ocr-pdf failed: no reply within 400 ms; the helper was stopped");

  // 3 MiB against a limit of 1 MiB. Blank space would not be valid JSON either, so the error below
  // also shows that the size is what stopped the run.
  f.answer("pdf-text", std::string(3 << 20, ' '));
  auto flood = sidecar.pdf_text("/docs/huge.pdf");
  ASSERT_FALSE(flood.ok());
  EXPECT_EQ(flood.error().display(), "ocr-helper pdf-text failed: reply larger than 1 MiB; the helper was stopped");

  // The next request works as before.
  f.answer("ocr-image", R"({"pages":[{"index":0,"text":"fine","confidence":0.9}]})");
  EXPECT_EQ(sidecar.ocr_image("/p.png")->text, "fine");
}

TEST(SidecarTest, FolderProblemsAreNamed) {
  testkit::TempDir dir;
  // A plain file as the parent makes creating the folder fail, before any helper is written.
  dir.write("taken", "a file where the folder should be");
  auto blocked = Sidecar::ensure_program(dir / "taken" / "bin", kScript);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "could not create " + (dir / "taken" / "bin").string());

  // The new file can be written beside this folder but not renamed over it, hence "replace" and
  // not "write" in the error.
  fs::create_directories(dir / "bin" / "ocr-helper");  // a folder in the helper's place
  auto replaced = Sidecar::ensure_program(dir / "bin", kScript);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "could not replace " + (dir / "bin" / "ocr-helper").string());
}

TEST(SidecarTest, TheCarriedHelperReadsRealDocuments) {
  testkit::TempDir dir;
  // The literal is in two parts because E is a hexadecimal digit and would otherwise be read as
  // part of the \x escape.
  ASSERT_EQ(carried_helper_program().substr(0, 4), "\x7f" "ELF");
  auto sidecar = Sidecar::ensure(dir / "bin");
  ASSERT_TRUE(sidecar.ok()) << sidecar.error().display();
  // Compares the whole file, so it also covers the length worked out from the two labels.
  EXPECT_EQ(testkit::read_file(sidecar->path()), carried_helper_program());

  testkit::write_text_pdf(dir / "letter.pdf", {"Dear neighbour, the hedge trimming is on Saturday."});
  auto text = sidecar->pdf_text(dir / "letter.pdf");
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(text->page_count, 1u);
  // Looks for a phrase only, so the test does not depend on how the helper lays out the rest of
  // the text.
  EXPECT_NE(text->pages.at(0).text.find("hedge trimming"), std::string::npos);

  testkit::write_encrypted_pdf(dir / "locked.pdf");
  // The part after "failed: " is the helper's own error output, which names the path itself.
  EXPECT_EQ(sidecar->pdf_text(dir / "locked.pdf").error().display(),
            "ocr-helper pdf-text failed: PDF " + (dir / "locked.pdf").string() + " is password-protected");
}

}  // namespace
}  // namespace quarry
