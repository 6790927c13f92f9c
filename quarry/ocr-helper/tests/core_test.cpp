/*
 * Tests the command logic without PDFs, pictures or a recognizer, through a fake Platform kept in
 * memory. Each test sets up what the fake holds or which step fails, runs a command line as the
 * program would, and checks the status, the JSON reply or the exact message. The fake also records
 * the calls it gets, so tests can check what was requested and what was never attempted. The page
 * list parser and the downscaling arithmetic are tested directly at the end.
 */
#include "ocr_helper/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace ocr_helper {
namespace {

using nlohmann::json;

// A gray bitmap with a size but an empty pixel buffer, so large pictures cost nothing here.
// Nothing may read its pixels.
Bitmap blank(int width, int height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.channels = 1;
  b.stride = static_cast<size_t>(width);
  return b;  // pixels are not looked at by the stand-in
}

// A stand-in system: documents and pictures by path, recognition answers set by the test.
struct FakeSystem final : Platform {
  // By default a page is readable, can be drawn and has the size of US Letter in points.
  // Page{"..."} sets just the text.
  struct Page {
    std::optional<std::string> text;
    bool readable = true;
    bool rasterizes = true;
    PageSize box{612, 792};
  };
  struct Doc {
    bool locked = false;
    std::vector<Page> pages;
  };
  std::map<std::string, Doc> pdfs;
  std::map<std::string, Bitmap> images;
  // The two confidences average to 0.75, a value a test below relies on.
  Recognition recognition = std::vector<RecognizedLine>{{"first line", 0.5f}, {"second line", 1.0f}};
  bool scale_fails = false, png_fails = false;
  std::vector<std::pair<double, double>> rasterized;  // requested sizes
  std::vector<std::pair<int, int>> scaled;
  int recognitions = 0;
  int loads = 0;
  std::map<std::string, std::pair<int, int>> huge_images;  // claimed by the header only

  struct FakePage final : PdfPage {
    FakeSystem* system;
    Page page;
    FakePage(FakeSystem* s, Page p) : system(s), page(std::move(p)) {}
    std::optional<std::string> text() override { return page.text; }
    PageSize media_box() override { return page.box; }
    std::optional<Bitmap> rasterize(double width, double height, RasterUse) override {
      // Recorded before the failure check, so a refused drawing leaves its requested size behind
      // as well.
      system->rasterized.emplace_back(width, height);
      if (!page.rasterizes) return std::nullopt;
      return blank(static_cast<int>(width), static_cast<int>(height));
    }
  };
  struct FakeDoc final : PdfDocument {
    FakeSystem* system;
    Doc doc;
    FakeDoc(FakeSystem* s, Doc d) : system(s), doc(std::move(d)) {}
    bool locked() override { return doc.locked; }
    int page_count() override { return static_cast<int>(doc.pages.size()); }
    std::unique_ptr<PdfPage> page(int index) override {
      // at() throws for an index outside the document, so the core has to check the range before
      // asking for a page. An existing page marked unreadable gives null instead.
      if (!doc.pages.at(static_cast<size_t>(index)).readable) return nullptr;
      return std::make_unique<FakePage>(system, doc.pages[static_cast<size_t>(index)]);
    }
  };

  std::unique_ptr<PdfDocument> open_pdf(const std::string& path) override {
    auto it = pdfs.find(path);
    if (it == pdfs.end()) return nullptr;
    // The document gets a copy of the entry, so changes to pdfs affect only documents opened
    // afterwards.
    return std::make_unique<FakeDoc>(this, it->second);
  }
  std::optional<std::pair<int, int>> image_size(const std::string& path) override {
    // Looked up first. These pictures have no entry in images, so they have a size but could not
    // be loaded.
    if (auto huge = huge_images.find(path); huge != huge_images.end()) return huge->second;
    auto it = images.find(path);
    if (it == images.end()) return std::nullopt;
    return std::pair{it->second.width, it->second.height};
  }
  std::optional<Bitmap> load_image(const std::string& path) override {
    // Counts attempts, including those for unknown paths, so a count of 0 proves that no decoding
    // was tried.
    ++loads;
    auto it = images.find(path);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Bitmap> scale(const Bitmap&, int width, int height) override {
    scaled.emplace_back(width, height);
    if (scale_fails) return std::nullopt;
    return blank(width, height);
  }
  std::optional<std::string> png(const Bitmap& bitmap) override {
    if (png_fails) return std::nullopt;
    // The result names the size of the bitmap it was given, which lets tests read the final
    // dimensions from the reply.
    return "png " + std::to_string(bitmap.width) + "x" + std::to_string(bitmap.height);
  }
  Recognition recognize(const Bitmap&) override {
    ++recognitions;
    return recognition;
  }

  // The shared starting point: three pages of which the middle one has no text, a locked file, one
  // picture above the edge limit and one below it. Tests change these entries as needed.
  FakeSystem() {
    pdfs["doc.pdf"] = Doc{false, {Page{"page zero"}, Page{std::nullopt}, Page{"page two"}}};
    pdfs["locked.pdf"] = Doc{true, {Page{"secret"}}};
    images["photo.jpg"] = blank(4032, 3024);
    images["small.png"] = blank(1000, 800);
  }

  // The qualified name is required, since this member hides the free function of the same name.
  Outcome run(std::vector<std::string> args) { return ocr_helper::run(args, *this); }
};

TEST(HelperCore, RefusalsNameTheirCauseOnStandardError) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage: ocr-helper <probe|pdf-text|ocr-pdf|ocr-image> ..."},
      {{"PDF-TEXT", "doc.pdf"}, "unknown command PDF-TEXT"},
      {{"pdf-text", "doc.pdf", "other.pdf"}, "usage: ocr-helper pdf-text <path>"},
      {{"ocr-pdf", "doc.pdf", "0"}, "usage: ocr-helper ocr-pdf <path> <pages-csv> <dpi>"},
      {{"render-pdf"}, "usage: ocr-helper render-pdf <path> <pages-csv> <dpi>"},
      {{"render-image"}, "usage: ocr-helper render-image <path>"},
      {{"ocr-image", "a", "b"}, "usage: ocr-helper ocr-image <path>"},
      {{"pdf-text", "notes.txt"}, "could not open PDF notes.txt"},
      {{"pdf-text", "locked.pdf"}, "PDF locked.pdf is password-protected"},
      // The document is checked before the resolution, the resolution before any page.
      {{"ocr-pdf", "notes.txt", "0", "9000"}, "could not open PDF notes.txt"},
      {{"ocr-pdf", "locked.pdf", "0", "9000"}, "PDF locked.pdf is password-protected"},
      {{"ocr-pdf", "doc.pdf", "7", "71"}, "dpi must be between 72 and 600"},
      {{"ocr-pdf", "doc.pdf", "0", "601"}, "dpi must be between 72 and 600"},
      {{"ocr-pdf", "doc.pdf", "0", " 300"}, "dpi must be between 72 and 600"},
      {{"ocr-pdf", "doc.pdf", "0", "nan"}, "dpi must be between 72 and 600"},
      {{"ocr-pdf", "doc.pdf", "0", "300dpi"}, "dpi must be between 72 and 600"},
      {{"render-pdf", "doc.pdf", "0", "35.9"}, "dpi must be between 36 and 600"},
      {{"ocr-pdf", "doc.pdf", "-1", "300"}, "page -1 out of range (document has 3)"},
      {{"ocr-pdf", "doc.pdf", "1", "300"}, "page 1 out of range (document has 3)"},  // unreadable page
      {{"ocr-image", "notes.txt"}, "could not load image notes.txt"},
      {{"render-image", "notes.txt"}, "could not load image notes.txt"},
  };
  // Each case gets a fresh system. Page 1 is made unreadable for the case that expects such a page
  // to be reported as out of range.
  for (const auto& c : cases) {
    FakeSystem system;
    system.pdfs["doc.pdf"].pages[1].readable = false;
    auto outcome = system.run(c.args);
    EXPECT_EQ(outcome.status, 1) << c.message;
    // The comparison is exact, so it also proves that nothing but the message and one line end is
    // produced.
    EXPECT_EQ(outcome.err, c.message + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// Neither a picture whose header claims too many pixels nor a huge page can take the memory.
TEST(HelperCore, HugePicturesAreRefusedUndecodedAndHugePagesDrawnSmaller) {
  FakeSystem system;
  // 400 million pixels, eight times the limit named in the message.
  system.huge_images["bomb.png"] = {20000, 20000};
  for (const char* verb : {"ocr-image", "render-image"}) {
    auto refused = system.run({verb, "bomb.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "image bomb.png is 20000x20000 pixels; pictures above 50 million pixels are not read\n");
  }
  // The refusal came from the header's size alone; the pixels were never asked for.
  EXPECT_EQ(system.loads, 0);

  system.pdfs["poster.pdf"] = FakeSystem::Doc{false, {FakeSystem::Page{"poster"}}};
  system.pdfs["poster.pdf"].pages[0].box = {14400, 14400};  // 200 inches square
  ASSERT_EQ(system.run({"ocr-pdf", "poster.pdf", "0", "300"}).status, 0);
  // At 300 dpi this page would be 60000 pixels a side. The drawing must stay within the limit yet
  // use over 99 percent of it, so the page is not shrunk more than needed, and it must remain
  // square.
  const auto [width, height] = system.rasterized.back();
  EXPECT_LE(width * height, static_cast<double>(kMaxPixels));
  EXPECT_GT(width * height, 0.99 * static_cast<double>(kMaxPixels));
  EXPECT_DOUBLE_EQ(width, height);
}

TEST(HelperCore, ProbeIgnoresItsArgumentsAndTextListsEveryPage) {
  FakeSystem system;
  auto probe = system.run({"probe", "anything", "else"});
  EXPECT_EQ(probe.status, 0);
  // Comparing parsed values keeps the test independent of key order and spacing.
  EXPECT_EQ(json::parse(probe.out), json::parse(R"({"ok":true,"version":1})"));
  EXPECT_EQ(probe.out.back(), '\n');
  // The first line end found is also the last character, so there is only one.
  EXPECT_EQ(probe.out.find('\n'), probe.out.size() - 1) << "one line";

  // Text extraction lists an unreadable page with empty text, the same as a page without text,
  // whereas recognition fails on it. The page indexes therefore stay complete.
  system.pdfs["doc.pdf"].pages[2].readable = false;
  auto text = system.run({"pdf-text", "doc.pdf"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(json::parse(text.out), json::parse(R"({"pageCount":3,"pages":[{"index":0,"text":"page zero"},
      {"index":1,"text":""},{"index":2,"text":""}]})"));
}

TEST(HelperCore, OcrRecognisesRequestedPagesInOrderAtTheResolution) {
  FakeSystem system;
  // Empty items, x and 1.5 are dropped and +0 counts as 0, leaving 2, 0, 2, 0. Order and repeats
  // are kept, so four pages come back.
  auto outcome = system.run({"ocr-pdf", "doc.pdf", "2,,x,0,2,+0,1.5", "300"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json reply = json::parse(outcome.out);
  ASSERT_EQ(reply["pages"].size(), 4u);
  std::vector<int> order;
  for (const auto& page : reply["pages"]) {
    order.push_back(page["index"]);
    EXPECT_EQ(page["text"], "first line\nsecond line");
    // The mean of the two lines, (0.5 + 1.0) / 2.
    EXPECT_DOUBLE_EQ(page["confidence"].get<double>(), 0.75);
  }
  EXPECT_EQ(order, (std::vector<int>{2, 0, 2, 0}));
  // US Letter at 300 dots per inch.
  EXPECT_EQ(system.rasterized.front(), (std::pair<double, double>{2550, 3300}));

  // Both ends of the range are allowed, and so are an exponent (1.5e2 is 150) and a leading plus
  // sign.
  for (const char* dpi : {"72", "600", "1.5e2", "+300"}) EXPECT_EQ(system.run({"ocr-pdf", "doc.pdf", "0", dpi}).status, 0) << dpi;
  // Rendering accepts lower resolutions than recognition, down to 36.
  EXPECT_EQ(system.run({"render-pdf", "doc.pdf", "0", "36"}).status, 0);

  // With no lines there is nothing to average; the confidence must be 0 and not the result of
  // dividing by zero.
  system.recognition = std::vector<RecognizedLine>{};
  EXPECT_EQ(json::parse(system.run({"ocr-image", "small.png"}).out),
            json::parse(R"({"pages":[{"index":0,"text":"","confidence":0.0}]})"));
}

TEST(HelperCore, AFailedPageDiscardsTheWholeReply) {
  FakeSystem system;
  auto outcome = system.run({"ocr-pdf", "doc.pdf", "0,9", "300"});
  // The finished page 0 is thrown away too: the reply is either complete or absent.
  EXPECT_EQ(system.recognitions, 1);  // page 0 was recognised before page 9 failed
  EXPECT_EQ(outcome.err, "page 9 out of range (document has 3)\n");
  EXPECT_EQ(outcome.out, "");

  system.pdfs["doc.pdf"].pages[0].rasterizes = false;
  EXPECT_EQ(system.run({"ocr-pdf", "doc.pdf", "0", "300"}).err, "could not rasterize a PDF page\n");
  EXPECT_EQ(system.run({"render-pdf", "doc.pdf", "0", "300"}).err, "could not rasterize a PDF page\n");

  system.recognition = RecognitionFailure{"no model"};
  EXPECT_EQ(system.run({"ocr-image", "small.png"}).err, "vision request failed: no model\n");
  // JSON has no way to write NaN, so such a confidence must end in an error and not in a broken
  // reply.
  system.recognition = std::vector<RecognizedLine>{{"x", NAN}};
  EXPECT_EQ(system.run({"ocr-image", "small.png"}).err, "could not encode reply\n");
}

TEST(HelperCore, RenderingSkipsMissingPagesAndShrinksLargePictures) {
  FakeSystem system;
  // Unlike recognition, rendering leaves out pages 9 and -3 without failing.
  auto pdf = json::parse(system.run({"render-pdf", "doc.pdf", "0,9,-3", "150"}).out);
  ASSERT_EQ(pdf["pages"].size(), 1u);
  EXPECT_EQ(pdf["pages"][0]["index"], 0);
  // 612 by 792 points at 150 dpi is 1275 by 1650 pixels: taller than the edge limit.
  EXPECT_EQ(common::base64_decode(pdf["pages"][0]["pngBase64"].get<std::string>()), "png 1211x1568");
  // A list without a single usable number is an empty request, not an error.
  EXPECT_EQ(json::parse(system.run({"render-pdf", "doc.pdf", "x,,", "150"}).out), json::parse(R"({"pages":[]})"));

  auto photo = json::parse(system.run({"render-image", "photo.jpg"}).out);
  // 4032 shrinks to 1568 and 3024 by the same factor to 1176.
  EXPECT_EQ(common::base64_decode(photo["pages"][0]["pngBase64"].get<std::string>()), "png 1568x1176");
  system.scaled.clear();
  auto small = json::parse(system.run({"render-image", "small.png"}).out);
  EXPECT_EQ(common::base64_decode(small["pages"][0]["pngBase64"].get<std::string>()), "png 1000x800");
  // A picture already within the limit is not resampled, not even to its own size.
  EXPECT_TRUE(system.scaled.empty());

  // Shrinking 4000 to 1568 would leave a width of 0.39, which is cut to 0, and a picture without
  // width cannot be drawn.
  system.images["sliver.png"] = blank(1, 4000);
  EXPECT_EQ(system.run({"render-image", "sliver.png"}).err, "could not create a drawing context\n");
  system.scale_fails = true;
  EXPECT_EQ(system.run({"render-image", "photo.jpg"}).err, "could not downscale image\n");
  // scale_fails is still set, so this uses the small picture, which needs no scaling and gets as
  // far as the PNG step.
  system.png_fails = true;
  EXPECT_EQ(system.run({"render-image", "small.png"}).err, "could not encode PNG\n");
}

TEST(HelperCore, PageListsAndSizes) {
  EXPECT_EQ(parse_pages("2,,x,0,2"), (std::vector<long long>{2, 0, 2}));
  // Dropped are an item with a trailing space, one with two signs and one too large for long long.
  // Leading zeros do not make a number octal. Negative numbers are kept, for the caller to refuse
  // or skip.
  EXPECT_EQ(parse_pages("-1,+4,1 ,+-2,99999999999999999999,007"), (std::vector<long long>{-1, 4, 7}));
  EXPECT_TRUE(parse_pages("").empty());

  const struct {
    int w, h, out_w, out_h;
  } sizes[] = {{4032, 3024, 1568, 1176}, {1000, 800, 1000, 800}, {1568, 1568, 1568, 1568},
               {3024, 4032, 1176, 1568}, {1569, 10, 1568, 9}};
  // The cases cover both orientations, a square exactly at the limit and one pixel above it. In
  // the last, 10 * 1568 / 1569 = 9.99 becomes 9, so the short edge is cut, not rounded.
  for (const auto& s : sizes)
    EXPECT_EQ(downscaled_size(s.w, s.h), (std::pair<int, int>{s.out_w, s.out_h})) << s.w << "x" << s.h;
}

}  // namespace
}  // namespace ocr_helper
