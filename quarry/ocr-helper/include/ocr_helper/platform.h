#pragma once
// What the helper needs of the system: reading PDFs (page count, text layer, page raster),
// loading and scaling pictures, PNG encoding and text recognition. The core program holds the
// rules around them; this interface lets it run over the real libraries or a stand-in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

namespace ocr_helper {

// Pixels top row first, `channels` bytes a pixel: 1 gray, 3 RGB, 4 RGBA (straight alpha).
struct Bitmap {
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t stride = 0;  // bytes a row
  std::vector<uint8_t> pixels;
  double dpi = 0;  // the resolution it was made or stored at; 0 when unknown
};

struct PageSize {
  double width = 0;  // points
  double height = 0;
};

// What a page raster is for: recognition needs no colour, a picture for a reader does.
enum class RasterUse : uint8_t { Recognition, Picture };

class PdfPage {
 public:
  virtual ~PdfPage() = default;
  // The text layer; none when the page has none.
  virtual std::optional<std::string> text() = 0;
  virtual PageSize media_box() = 0;
  // The page drawn into a bitmap of about the given size in pixels; none when that failed.
  virtual std::optional<Bitmap> rasterize(double width, double height, RasterUse use) = 0;
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  // Encrypted and not opened with the empty password.
  virtual bool locked() = 0;
  virtual int page_count() = 0;
  // None when the page cannot be read.
  virtual std::unique_ptr<PdfPage> page(int index) = 0;
};

struct RecognizedLine {
  std::string text;
  float confidence = 0;  // 0 to 1
};

// A failed recognition: the system's description of why.
struct RecognitionFailure {
  std::string description;
};

using Recognition = std::variant<std::vector<RecognizedLine>, RecognitionFailure>;

class Platform {
 public:
  virtual ~Platform() = default;
  // None when the file is not a PDF that can be opened.
  virtual std::unique_ptr<PdfDocument> open_pdf(const std::string& path) = 0;
  // Width and height as the file's header gives them, nothing decoded; none when unknown.
  virtual std::optional<std::pair<int, int>> image_size(const std::string& path) = 0;
  // None when the file is not a picture in a format the system reads.
  virtual std::optional<Bitmap> load_image(const std::string& path) = 0;
  // The bitmap resampled to exactly width by height (both above 0); none when that failed.
  virtual std::optional<Bitmap> scale(const Bitmap& bitmap, int width, int height) = 0;
  // PNG file bytes; none when encoding failed.
  virtual std::optional<std::string> png(const Bitmap& bitmap) = 0;
  // The text lines found in the bitmap, in reading order, each with its confidence.
  virtual Recognition recognize(const Bitmap& bitmap) = 0;
};

// The platform of this system: poppler, Leptonica (and libheif where built in), Tesseract.
std::unique_ptr<Platform> make_system_platform();

}  // namespace ocr_helper
