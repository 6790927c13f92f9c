#pragma once
// Thumbnails of files and pictures. loadThumbnail makes the picture of a file once per process:
// the first picture made for a path is what every later caller gets, whatever side it asks
// for, while a failure is not kept, so a later call tries again. Callable from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>

namespace halyard {

// A picture of the file fitting a square of `side` points at scale 2: a picture file with its
// orientation applied, or a PDF's first page; nothing for other files or when it fails.
std::optional<QImage> loadThumbnail(const std::filesystem::path& file, double side);

// The image as JPEG bytes at the given quality (0-100).
std::optional<std::string> jpegBytes(const QImage& image, int quality = 70);

// A JPEG (quality 70) of the picture in `bytes`, its orientation applied, no more than
// `maxSide` pixels on its longer side; nothing when the bytes are not a picture.
std::optional<std::string> jpegThumbnail(std::string_view bytes, int maxSide);

}  // namespace halyard
