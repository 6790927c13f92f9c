#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include "halyard/library/thumbnails/thumbnails.h"
#include "testkit/documents.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// A width x height JPEG, red on its left half and blue on its right.
std::string jpegOf(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, x < width / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
  auto bytes = jpegBytes(image, 95);
  return bytes.value_or("");
}

// The JPEG with an Exif segment saying "rotate 90 degrees clockwise to display" (orientation 6).
std::string withOrientation6(const std::string& jpeg) {
  const std::string tiff("MM\0\x2a\0\0\0\x08"            // big-endian header, first IFD at 8
                         "\0\x01"                        // one entry
                         "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"  // Orientation, SHORT, 1, value 6
                         "\0\0\0\0",                     // no next IFD
                         26);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t length = payload.size() + 2;
  std::string segment("\xFF\xE1", 2);
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

QImage decode(const std::string& jpeg) {
  QImage image;
  image.loadFromData(QByteArray(jpeg.data(), static_cast<qsizetype>(jpeg.size())), "jpeg");
  return image;
}

TEST(ThumbnailsTest, PicturesAreTurnedUprightAndFitted) {
  const std::string sideways = withOrientation6(jpegOf(400, 200));
  const auto small = jpegThumbnail(sideways, 100);
  ASSERT_TRUE(small.has_value());
  const QImage image = decode(*small);
  EXPECT_EQ(image.size(), QSize(50, 100));
  // Turned clockwise, the left (red) half is now on top.
  EXPECT_GT(qRed(image.pixel(25, 10)), 200);
  EXPECT_GT(qBlue(image.pixel(25, 90)), 200);

  const auto unscaled = jpegThumbnail(jpegOf(40, 20), 1024);
  ASSERT_TRUE(unscaled.has_value());
  EXPECT_EQ(decode(*unscaled).size(), QSize(40, 20));
  EXPECT_EQ(jpegThumbnail("not a picture", 100), std::nullopt);
  EXPECT_EQ(jpegThumbnail("", 100), std::nullopt);
}

TEST(ThumbnailsTest, FilesArePicturedOnceAndFailuresAreTriedAgain) {
  testkit::TempDir dir;
  const fs::path photo = dir.write("photo.jpg", withOrientation6(jpegOf(800, 400)));
  const auto first = loadThumbnail(photo, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), QSize(100, 200));
  const auto again = loadThumbnail(photo, 1024);  // the cached picture, whatever the side
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), QSize(100, 200));

  const fs::path pdf = dir.path() / "letter.pdf";
  testkit::write_text_pdf(pdf, {"Dear neighbour,\nthe fence is yours.", "Second page"});
  const auto page = loadThumbnail(pdf, 64);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->height(), 128);  // a Letter page is taller than wide
  EXPECT_LT(page->width(), 128);

  EXPECT_EQ(loadThumbnail(dir.write("notes.txt", "plain text"), 64), std::nullopt);
  EXPECT_EQ(loadThumbnail(dir.path(), 64), std::nullopt);

  // A file that is no picture and no PDF is not handed to poppler, and its failure holds until
  // the file changes.
  const fs::path fake = dir.write("scan.pdf", "not a pdf at all");
  EXPECT_EQ(loadThumbnail(fake, 64), std::nullopt);
  EXPECT_EQ(loadThumbnail(fake, 64), std::nullopt);
  testkit::write_text_pdf(fake, {"Now a real one"});
  const auto real = loadThumbnail(fake, 64);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->height(), 128);

  const fs::path late = dir.path() / "late.jpg";
  EXPECT_EQ(loadThumbnail(late, 64), std::nullopt);
  dir.write("late.jpg", jpegOf(20, 20));
  const auto found = loadThumbnail(late, 64);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), QSize(20, 20));
}

}  // namespace
}  // namespace halyard
