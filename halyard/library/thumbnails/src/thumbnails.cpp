#include "halyard/library/thumbnails/thumbnails.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <poppler-qt6.h>

namespace halyard {
namespace {

namespace fs = std::filesystem;

constexpr double kScale = 2.0;

std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// What a file gave, picture or nothing, with the size and time it had: a file that cannot be
// pictured is not read again (poppler complains on stderr at every try) until it changes.
struct Pictured {
  uintmax_t size = 0;
  fs::file_time_type modified;
  std::optional<QImage> image;
};

std::map<fs::path, Pictured>& cache() {
  static std::map<fs::path, Pictured> images;
  return images;
}

// Whether the file says it is a PDF: "%PDF-" within its first KiB, where readers look for it.
bool looksLikePdf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[1024];
  in.read(head, sizeof head);
  const std::string_view start(head, static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return start.find("%PDF-") != std::string_view::npos;
}

QImage fitted(const QImage& image, int maxSide) {
  if (image.width() <= maxSide && image.height() <= maxSide) return image;
  return image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> readPicture(QImageReader& reader, int maxSide) {
  reader.setAutoTransform(true);
  if (!reader.canRead()) return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return fitted(image, maxSide);
}

std::optional<QImage> firstPdfPage(const fs::path& file, int maxSide) {
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(QString::fromStdString(file.string()));
  if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
  std::unique_ptr<Poppler::Page> page = document->page(0);
  if (!page) return std::nullopt;
  const QSizeF points = page->pageSizeF();
  const double longer = std::max(points.width(), points.height());
  if (longer <= 0) return std::nullopt;
  const double dpi = 72.0 * maxSide / longer;
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  QImage image = page->renderToImage(dpi, dpi);
  if (image.isNull()) return std::nullopt;
  return fitted(image, maxSide);
}

std::optional<QImage> makeThumbnail(const fs::path& file, int maxSide) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  QImageReader reader(QString::fromStdString(file.string()));
  if (auto picture = readPicture(reader, maxSide)) return picture;
  if (!looksLikePdf(file)) return std::nullopt;
  return firstPdfPage(file, maxSide);
}

}  // namespace

std::optional<QImage> loadThumbnail(const fs::path& file, double side) {
  std::error_code ec;
  const bool regular = fs::is_regular_file(file, ec);
  const uintmax_t size = regular ? fs::file_size(file, ec) : 0;
  const fs::file_time_type modified = regular ? fs::last_write_time(file, ec) : fs::file_time_type{};
  {
    std::lock_guard lock(cacheMutex());
    if (auto found = cache().find(file); found != cache().end()) {
      // A picture stays whatever the file does later; a failure only while the file is the same.
      if (found->second.image || (regular && found->second.size == size && found->second.modified == modified))
        return found->second.image;
    }
  }
  std::optional<QImage> image = makeThumbnail(file, static_cast<int>(side * kScale));
  if (!image && !regular) return std::nullopt;  // nothing there yet: asked again next time
  std::lock_guard lock(cacheMutex());
  cache()[file] = Pictured{size, modified, image};
  return image;
}

std::optional<std::string> jpegBytes(const QImage& image, int quality) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  // JPEG has no transparency: what is transparent comes out white, not black.
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  {
    QPainter painter(&opaque);
    painter.drawImage(0, 0, image);
  }
  if (!writer.write(opaque)) return std::nullopt;
  return std::string(data.constData(), static_cast<size_t>(data.size()));
}

std::optional<std::string> jpegThumbnail(std::string_view bytes, int maxSide) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const std::optional<QImage> image = readPicture(reader, maxSide);
  if (!image) return std::nullopt;
  return jpegBytes(*image);
}

}  // namespace halyard
