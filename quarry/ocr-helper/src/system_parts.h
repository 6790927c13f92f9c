#pragma once
// The pieces of the system platform, one library each: PDFs through poppler, pictures through
// Leptonica (and libheif), recognition through Tesseract.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ocr_helper/platform.h"

namespace ocr_helper {

std::unique_ptr<PdfDocument> open_pdf_with_poppler(const std::string& path);

// Pictures are loaded upright: a JPEG's EXIF orientation is applied (HEIF's by libheif).
std::optional<Bitmap> load_image_file(const std::string& path);
std::optional<std::pair<int, int>> image_file_size(const std::string& path);
// The EXIF orientation (1 to 8) a JPEG file's start records; 1 when it records none.
int jpeg_orientation(std::string_view jpeg);
std::optional<Bitmap> scale_bitmap(const Bitmap& bitmap, int width, int height);
std::optional<std::string> encode_png(const Bitmap& bitmap);

// Loads the English recognition data on its first use and keeps it for later bitmaps.
class TextRecognizer {
 public:
  TextRecognizer();
  ~TextRecognizer();
  Recognition recognize(const Bitmap& bitmap);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ocr_helper
