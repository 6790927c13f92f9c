/*
 * Checks how extract_pdf turns a PDF into one string per page. The text layer is fetched first,
 * pages whose layer is too poor are sent to recognition in a second call, and the two texts are
 * then merged page by page. Most tests fill a FakeSidecar with canned replies and look at the
 * pages returned as well as the calls the fake recorded. The last test runs the real helper
 * through extract, on documents it writes itself.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "fake_sidecar.h"
#include "quarry/extract/extract.h"
#include "testkit/documents.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ExtractPdfTest, PoorTextLayersGoToRecognition) {
  // U+FFFD in UTF-8 is three bytes but one character, so five of them before 95 letters are 5 of
  // 100 characters.
  const std::string fffd = "\xEF\xBF\xBD";
  // The cases sit on either side of two limits: 49 characters need recognition and 50 do not,
  // while 5 replacement characters in 100 need it and 4 do not.
  const struct {
    std::string text;
    bool needs_ocr;
  } cases[] = {
      {repeat("x", 49), true},
      {repeat("x", 50), false},
      {" \n\t" + repeat("x", 49) + "\u00a0\u2003", true},  // Unicode white space is trimmed
      {repeat("é", 50), false},                           // characters, not bytes
      {repeat(fffd, 5) + repeat("x", 95), true},          // a share of 0.05
      {repeat(fffd, 4) + repeat("x", 96), false},         // 0.04
      {"   \n  ", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(page_needs_ocr(c.text), c.needs_ocr) << c.text;
}

TEST(ExtractPdfTest, RecognisedPagesReplaceTheirTextLayer) {
  FakeSidecar sidecar;
  const std::string good = repeat("word ", 20);
  // Page 5 is not in the document; page 1 is listed twice, the later entry wins.
  sidecar.layer = TextReply{4, {{0, good}, {1, "old"}, {1, repeat("y", 30)}, {2, good}, {5, good}}};
  // Page 3 has no entry in the layer, so it counts as empty and is asked for. The reply for page 7
  // lies past the 4 pages and must be dropped.
  sidecar.recognized = std::vector<OcrPage>{{1, "", 0.1}, {3, "recognised", 0.9}, {7, "beyond", 0.9}};
  common::LogCapture logs;
  auto pages = extract_pdf(sidecar, "/docs/mixed.pdf");
  ASSERT_TRUE(pages.ok()) << pages.error().display();
  // The empty recognition of page 1 leaves its 30 characters of text layer.
  EXPECT_EQ(*pages, (std::vector<std::string>{good, repeat("y", 30), good, "recognised"}));
  // Page numbers count from 0. Page 1 is asked for because the later entry has only 30 characters.
  EXPECT_EQ(sidecar.ocr_pages, (std::vector<uint64_t>{1, 3}));
  // The layer comes first because it decides which pages need recognition; those pages then go out
  // together in one call at 300 dpi.
  EXPECT_EQ(sidecar.calls, (std::vector<std::string>{"pdf-text", "ocr-pdf 300"}));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "/docs/mixed.pdf: OCR for 2/4 pages"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "page 3 OCR confidence 0.90"));

  // Good text everywhere, or no pages at all: the helper runs once.
  for (uint64_t count : {0, 2}) {
    // A fresh fake for each count, since its record of calls only grows. With a count of 0 both
    // layer entries lie outside the document, and the result must still be empty.
    FakeSidecar plain;
    plain.layer = TextReply{count, {{0, good}, {1, good}}};
    EXPECT_EQ(extract_pdf(plain, "/docs/a.pdf")->size(), count);
    EXPECT_EQ(plain.calls, std::vector<std::string>{"pdf-text"});
  }
}

// A short text layer is what the page says (invisible text over a scan, a tiny font, a huge
// page): recognition that reads nothing, less or garbage never loses it.
TEST(ExtractPdfTest, RecognitionNeverLosesACleanTextLayer) {
  const std::string fffd = "\xEF\xBF\xBD";
  // In each case kept is the page text expected from the other two. A readable layer stays, with a
  // recognition that reads more added after a blank line; a layer of blanks and dots, or one with
  // 10 replacement characters in 12, gives way once recognition reads something.
  const struct {
    const char* name;
    std::string layer, recognized, kept;
  } cases[] = {
      {"no layer", "", "Scanned invoice", "Scanned invoice"},
      {"only blanks and dots", " . \n", "Scanned invoice", "Scanned invoice"},
      {"OCR reads nothing", "Invoice 42 total 17.50", "", "Invoice 42 total 17.50"},
      {"OCR misreads", "Invoice 42 total 17.50", "|n~o1ce", "Invoice 42 total 17.50"},
      {"OCR reads the same", "Invoice 42", "lnvoice 42", "Invoice 42"},
      {"OCR reads more", "Caption", "Caption and the scanned letter below it", "Caption\n\nCaption and the scanned letter below it"},
      {"garbled layer", repeat(fffd, 10) + "ab", "Readable words", "Readable words"},
      {"garbled layer, OCR reads nothing", repeat(fffd, 10) + "ab", " ", repeat(fffd, 10) + "ab"},
  };
  // Each pair is checked on the merge rule alone and then through extract_pdf, where every layer
  // is under 50 characters and so reaches recognition. The confidence is 0.3 throughout, so only
  // the texts can decide the outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(page_after_ocr(c.layer, c.recognized), c.kept) << c.name;
    FakeSidecar sidecar;
    sidecar.layer = TextReply{1, {{0, c.layer}}};
    sidecar.recognized = std::vector<OcrPage>{{0, c.recognized, 0.3}};
    EXPECT_EQ(extract_pdf(sidecar, "/docs/page.pdf")->at(0), c.kept) << c.name;
  }
}

TEST(ExtractPdfTest, RecognitionStopsAtTheCapAndItsFailureFailsTheDocument) {
  FakeSidecar sidecar;
  sidecar.layer.page_count = 150;  // a scanned document: no text layer at all
  std::vector<OcrPage> recognized;
  for (uint64_t i = 0; i < 100; ++i) recognized.push_back({i, "page " + std::to_string(i), 0.8});
  sidecar.recognized = recognized;
  common::LogCapture logs;
  auto pages = extract_pdf(sidecar, "/docs/scan.pdf");
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(pages->size(), 150u);
  EXPECT_EQ((*pages)[99], "page 99");
  // A page beyond the cap stays in the list as an empty string, so the positions still match the
  // page numbers.
  EXPECT_EQ((*pages)[100], "");
  ASSERT_EQ(sidecar.ocr_pages.size(), 100u);
  // The cap keeps the first pages that need recognition, here 0 to 99.
  EXPECT_EQ(sidecar.ocr_pages.back(), 99u);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "/docs/scan.pdf: OCR capped at 100 pages; 50 pages left unindexed"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "/docs/scan.pdf: OCR for 100/150 pages"));

  // Page 0 has 80 good characters and page 1 has none, so page 1 alone forces the recognition
  // call. Its failure fails the whole document, although page 0 could be read.
  sidecar.layer = TextReply{2, {{0, repeat("z", 80)}}};
  sidecar.recognized = common::fail(Error("ocr-helper ocr-pdf failed: no reply within 90 s; the helper was stopped"));
  auto failed = extract_pdf(sidecar, "/docs/scan.pdf");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "ocr-helper ocr-pdf failed: no reply within 90 s; the helper was stopped");
}

TEST(ExtractPdfTest, TheInstalledHelperReadsLayersAndScans) {
  testkit::TempDir dir;
  auto sidecar = Sidecar::ensure(dir / "bin");
  ASSERT_TRUE(sidecar.ok()) << sidecar.error().display();
  // The tools point at the sidecar held above, which has to outlive each extract call.
  ExtractionTools tools{&*sidecar, nullptr, {}};

  // At 74 characters the sentence is past the limit of 50, so the layer is enough without
  // recognition.
  const std::string layer = "Minutes of the allotment committee, with the plans for the new greenhouse.";
  testkit::write_text_pdf(dir / "minutes.pdf", {layer});
  testkit::write_scanned_pdf(dir / "scan.pdf", {"Letter about the lighthouse repairs"});
  auto text = extract(dir / "minutes.pdf", FileKind::Pdf, tools);
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_NE(text->pages.at(0).find("allotment committee"), std::string::npos);
  auto scan = extract(dir / "scan.pdf", FileKind::Pdf, tools);
  ASSERT_TRUE(scan.ok()) << scan.error().display();
  ASSERT_EQ(scan->pages.size(), 1u);
  // Looks for a phrase and not the whole line, because recognition may misread other characters.
  EXPECT_NE(scan->pages[0].find("lighthouse repairs"), std::string::npos) << scan->pages[0];

  testkit::write_text_png(dir / "note.png", "Buy more birdseed");
  auto image = extract(dir / "note.png", FileKind::Image, tools);
  ASSERT_TRUE(image.ok()) << image.error().display();
  EXPECT_NE(image->pages.at(0).find("birdseed"), std::string::npos) << image->pages[0];

  // Messages name the file, not the descriptor the helper was handed.
  testkit::write_encrypted_pdf(dir / "locked.pdf");
  auto locked = extract(dir / "locked.pdf", FileKind::Pdf, tools);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().display(),
            "ocr-helper pdf-text failed: PDF " + (dir / "locked.pdf").string() + " is password-protected");
}

}  // namespace
}  // namespace quarry
