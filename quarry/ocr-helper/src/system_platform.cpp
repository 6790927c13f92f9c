/*
 * Joins the separate library wrappers into the one Platform that the program runs on. Each call is
 * passed straight to the matching function; the only state held here is the recognizer.
 */
#include "system_parts.h"

namespace ocr_helper {
namespace {

class SystemPlatform final : public Platform {
 public:
  std::unique_ptr<PdfDocument> open_pdf(const std::string& path) override { return open_pdf_with_poppler(path); }
  std::optional<std::pair<int, int>> image_size(const std::string& path) override { return image_file_size(path); }
  std::optional<Bitmap> load_image(const std::string& path) override { return load_image_file(path); }
  std::optional<Bitmap> scale(const Bitmap& bitmap, int width, int height) override {
    return scale_bitmap(bitmap, width, height);
  }
  std::optional<std::string> png(const Bitmap& bitmap) override { return encode_png(bitmap); }
  Recognition recognize(const Bitmap& bitmap) override { return recognizer_.recognize(bitmap); }

 private:
  // Kept as a member so that recognition data loaded for one page serves the next ones too.
  TextRecognizer recognizer_;
};

}  // namespace

std::unique_ptr<Platform> make_system_platform() { return std::make_unique<SystemPlatform>(); }

}  // namespace ocr_helper
