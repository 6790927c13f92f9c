// The built program over documents drawn for the test: its JSON replies, its messages and
// what the system libraries behind it find.

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#ifdef OCR_HELPER_HAVE_HEIF
#include <libheif/heif.h>
#endif

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/child_process.h"
#include "testkit/documents.h"
#include "testkit/temp_dir.h"

namespace {

using nlohmann::json;

// The status stays -1 unless the program exited by itself, so it matches neither success (0) nor a
// refusal (1).
struct HelperRun {
  int status = -1;
  std::string out, err;
};

HelperRun helper(const std::vector<std::string>& args) {
  auto run = common::run_child(OCR_HELPER_BINARY, args);
  EXPECT_TRUE(run.ok());
  // A child that could not be started or was ended by a signal has no exit code to report. The
  // empty result makes the caller's own checks fail as well.
  if (!run.ok() || run->ending != common::ChildEnding::Exited) return {};
  return HelperRun{run->exit_code, run->out, run->err};
}

// For commands that must succeed. It also checks that standard error stays empty, so output
// leaking from a library fails the test.
json reply(const std::vector<std::string>& args) {
  const HelperRun run = helper(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "one line";
  // A failed run yields a null value instead of a parse exception; its message has been reported
  // by the check above.
  return run.status == 0 ? json::parse(run.out) : json();
}

// Recognition may get the case of a letter wrong, so texts are compared in lower case. The lambda
// takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  // at() throws on data that is too short. The cast to uint8_t comes first so that bytes from 0x80
  // up are not sign-extended into the other bits.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png.at(at))) << 24 | uint32_t(uint8_t(png.at(at + 1))) << 16 |
           uint32_t(uint8_t(png.at(at + 2))) << 8 | uint32_t(uint8_t(png.at(at + 3)));
  };
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // An 8-byte signature, then 4 bytes of chunk length and 4 of chunk type put the width at 16 and
  // the height at 20.
  return {be32(16), be32(20)};
}

#ifdef OCR_HELPER_HAVE_HEIF
// The picture written as HEIF (HEVC), as phones store photographs; false without an encoder.
bool write_heic(PIX* pix, const std::string& path) {
  // A converted picture of its own, destroyed below; pix stays with the caller.
  PIX* rgb = pixConvertTo32(pix);
  const int width = static_cast<int>(pixGetWidth(rgb)), height = static_cast<int>(pixGetHeight(rgb));
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_uint32 px = pixGetData(rgb)[y * pixGetWpl(rgb) + x];
      // Rows are addressed by the stride libheif reports, which can be more than three bytes per
      // pixel.
      uint8_t* out = plane + y * stride + 3 * x;
      out[0] = static_cast<uint8_t>(px >> L_RED_SHIFT);
      out[1] = static_cast<uint8_t>(px >> L_GREEN_SHIFT);
      out[2] = static_cast<uint8_t>(px >> L_BLUE_SHIFT);
    }
  pixDestroy(&rgb);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // libheif can be built without an HEVC encoder. That is reported as false, so the caller can
  // leave the format out.
  bool written = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok;
  if (written) {
    heif_encoder_set_lossy_quality(encoder, 90);
    written = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
              heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
    // Released only here, because without success above there is no encoder.
    heif_encoder_release(encoder);
  }
  heif_context_free(ctx);
  heif_image_release(image);
  return written;
}
#endif

class OcrHelper : public testing::Test {
 protected:
  // Runs once for the whole suite, as drawing the documents is the same work for each test. Tests
  // may add files to the directory but should leave these as they are.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("ocr-helper");
    testkit::write_text_pdf(path("text.pdf"), {"Quarterly report for the lighthouse\nkeepers guild.", "Second page."});
    // Three pages, the last two blank, none with a text layer.
    testkit::write_scanned_pdf(path("scanned.pdf"), {"Invoice from the pelican bakery", "", ""});
    testkit::write_text_png(path("receipt.png"), "Receipt for marmalade");
    testkit::write_text_png(path("blank.png"), "");
    testkit::write_encrypted_pdf(path("locked.pdf"));
    // It starts like a PDF, but the page tree its catalog points to does not exist.
    dir_->write("corrupt.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\ngarbage");
    dir_->write("notes.txt", "just words");
    // A decompression bomb: a few hundred kilobytes that claim 400 million pixels.
    PIX* huge = pixCreate(20000, 20000, 1);
    pixWrite(path("bomb.png").c_str(), huge, IFF_PNG);
    pixDestroy(&huge);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Usable only once SetUpTestSuite has made the directory.
  static std::string path(std::string_view name) { return (*dir_ / name).string(); }

  // Static, since the suite's setup and teardown have no test object; a pointer, so that the
  // directory is removed at teardown and not at program exit.
  static testkit::TempDir* dir_;
};
testkit::TempDir* OcrHelper::dir_ = nullptr;

TEST_F(OcrHelper, ReadsTheTextLayerPageByPage) {
  EXPECT_EQ(reply({"probe"}), json::parse(R"({"ok":true,"version":1})"));

  const json text = reply({"pdf-text", path("text.pdf")});
  EXPECT_EQ(text["pageCount"], 2);
  ASSERT_EQ(text["pages"].size(), 2u);
  EXPECT_EQ(text["pages"][0]["index"], 0);
  // Only a word is searched for, because the exact spacing and line breaks are up to poppler.
  EXPECT_NE(text["pages"][0]["text"].get<std::string>().find("lighthouse"), std::string::npos);
  EXPECT_NE(text["pages"][1]["text"].get<std::string>().find("Second page."), std::string::npos);

  // Pages that are just pictures give empty text, not an error, and are still counted.
  const json scanned = reply({"pdf-text", path("scanned.pdf")});
  EXPECT_EQ(scanned, json::parse(R"({"pageCount":3,"pages":[{"index":0,"text":""},{"index":1,"text":""},
      {"index":2,"text":""}]})"));
}

TEST_F(OcrHelper, RefusesFilesItCannotRead) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pdf-text", path("locked.pdf")}, "PDF " + path("locked.pdf") + " is password-protected"},
      {{"ocr-pdf", path("locked.pdf"), "0", "300"}, "PDF " + path("locked.pdf") + " is password-protected"},
      {{"pdf-text", path("corrupt.pdf")}, "could not open PDF " + path("corrupt.pdf")},
      {{"pdf-text", path("notes.txt")}, "could not open PDF " + path("notes.txt")},
      {{"pdf-text", path("absent.pdf")}, "could not open PDF " + path("absent.pdf")},
      {{"ocr-image", path("notes.txt")}, "could not load image " + path("notes.txt")},
      {{"render-image", path("scanned.pdf")}, "could not load image " + path("scanned.pdf")},
      {{"ocr-pdf", path("scanned.pdf"), "0,9", "300"}, "page 9 out of range (document has 3)"},
      {{"ocr-image", path("bomb.png")},
       "image " + path("bomb.png") + " is 20000x20000 pixels; pictures above 50 million pixels are not read"},
      {{"render-image", path("bomb.png")},
       "image " + path("bomb.png") + " is 20000x20000 pixels; pictures above 50 million pixels are not read"},
  };
  // The list includes files of the wrong kind, such as a PDF given as a picture, and a valid page
  // followed by a missing one, which must leave no partial reply.
  for (const auto& c : cases) {
    const HelperRun run = helper(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message + "\n") << "only the message reaches standard error";
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(OcrHelper, RecognisesTextInScannedPagesAndPictures) {
  // Page 1 is blank: it must come back with empty text and confidence 0, not fail the command.
  const json pdf = reply({"ocr-pdf", path("scanned.pdf"), "0,1", "300"});
  ASSERT_EQ(pdf["pages"].size(), 2u);
  EXPECT_EQ(pdf["pages"][0]["index"], 0);
  // Part of the line is enough; a misread letter elsewhere does not matter here.
  EXPECT_NE(lower(pdf["pages"][0]["text"]).find("pelican bakery"), std::string::npos) << pdf.dump();
  EXPECT_GT(pdf["pages"][0]["confidence"].get<double>(), 0.5);
  EXPECT_LE(pdf["pages"][0]["confidence"].get<double>(), 1.0);
  EXPECT_EQ(pdf["pages"][1]["text"], "");
  EXPECT_EQ(pdf["pages"][1]["confidence"], 0.0);

  // The same picture in each format the system reads.
  PIX* pix = pixRead(path("receipt.png").c_str());
  ASSERT_NE(pix, nullptr);
  const struct {
    const char* name;
    int format;
  } formats[] = {{"receipt.jpg", IFF_JFIF_JPEG}, {"receipt.tif", IFF_TIFF_LZW}, {"receipt.webp", IFF_WEBP}};
  // The PNG is the source of the others and is tested along with them.
  std::vector<std::string> pictures{path("receipt.png")};
  for (const auto& f : formats) {
    ASSERT_EQ(pixWrite(path(f.name).c_str(), pix, f.format), 0) << f.name;
    pictures.push_back(path(f.name));
  }
#ifdef OCR_HELPER_HAVE_HEIF
  // Without an HEVC encoder the format is left out and the test goes on with the rest.
  if (write_heic(pix, path("receipt.heic"))) pictures.push_back(path("receipt.heic"));
#endif
  pixDestroy(&pix);
  for (const auto& picture : pictures) {
    const json image = reply({"ocr-image", picture});
    ASSERT_EQ(image["pages"].size(), 1u);
    EXPECT_EQ(image["pages"][0]["index"], 0);
    EXPECT_NE(lower(image["pages"][0]["text"]).find("marmalade"), std::string::npos) << picture << image.dump();
  }

  const json blank = reply({"ocr-image", path("blank.png")});
  EXPECT_EQ(blank, json::parse(R"({"pages":[{"index":0,"text":"","confidence":0.0}]})"));
}

TEST_F(OcrHelper, PhotographsAreTurnedTheWayTheCameraWasHeld) {
  // The picture stored a quarter turn back, with EXIF orientation 6 (turn it clockwise to view).
  PIX* pix = pixRead(path("receipt.png").c_str());
  // Three quarter turns clockwise equal one counterclockwise, which orientation 6 undoes.
  PIX* stored = pixRotateOrth(pix, 3);
  l_uint8* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(pixWriteMem(&data, &size, stored, IFF_JFIF_JPEG), 0);
  std::string jpeg(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  pixDestroy(&stored);
  pixDestroy(&pix);
  // A big-endian TIFF block with its directory at 8 and a single entry: tag 0x0112, type 3, count
  // 1, value 6. The explicit length of 32 is needed because the text contains zero bytes, at which
  // the string would otherwise end.
  const std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  // The segment length counts its own two bytes, so it is 34. That fits in the low byte, and the
  // zero in front is the high one.
  const std::string app1 = std::string("\xFF\xE1\0", 3) + static_cast<char>(exif.size() + 2) + exif;
  // The segment goes right after the two-byte start marker, before the other segments.
  jpeg.insert(2, app1);
  dir_->write("sideways.jpg", jpeg);

  const json image = reply({"ocr-image", path("sideways.jpg")});
  EXPECT_NE(lower(image["pages"][0]["text"]).find("marmalade"), std::string::npos) << image.dump();
  const json rendered = reply({"render-image", path("sideways.jpg")});
  // The upright size. A picture left as stored would measure 400 by 1200.
  EXPECT_EQ(png_size(*common::base64_decode(rendered["pages"][0]["pngBase64"].get<std::string>())),
            (std::pair<uint32_t, uint32_t>{1200, 400}));
}

TEST_F(OcrHelper, RendersPagesAndPicturesAsPng) {
  // The document has two pages, so 5 is skipped and only page 1 comes back.
  const json pdf = reply({"render-pdf", path("text.pdf"), "1,5", "150"});
  ASSERT_EQ(pdf["pages"].size(), 1u);
  EXPECT_EQ(pdf["pages"][0]["index"], 1);
  auto png = common::base64_decode(pdf["pages"][0]["pngBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  // The same numbers as in the core's test with a fake system, now from a page poppler has drawn.
  EXPECT_EQ(png_size(*png), (std::pair<uint32_t, uint32_t>{1211, 1568}));

  // At 72 dpi a point is one pixel, so the page keeps its 612 by 792 and stays below the edge
  // limit.
  const json small = reply({"render-pdf", path("text.pdf"), "0", "72"});
  EXPECT_EQ(png_size(*common::base64_decode(small["pages"][0]["pngBase64"].get<std::string>())),
            (std::pair<uint32_t, uint32_t>{612, 792}));

  // Below the edge limit too, so the picture keeps its size.
  const json image = reply({"render-image", path("receipt.png")});
  EXPECT_EQ(png_size(*common::base64_decode(image["pages"][0]["pngBase64"].get<std::string>())),
            (std::pair<uint32_t, uint32_t>{1200, 400}));
}

}  // namespace
