/*
 * Opens PDFs with poppler and serves their text, page sizes and rendered pixels through the
 * PdfDocument and PdfPage interfaces. Opening a file yields a document wrapper, which creates page
 * wrappers on request. Rendering works from the page's media box to a resolution and copies
 * poppler's image into a Bitmap. A file or page that poppler cannot provide becomes a null
 * pointer, and a page without text or pixels an empty optional.
 */
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cstring>

#include "system_parts.h"

namespace ocr_helper {
namespace {

// poppler reports damaged files through this hook; the helper reports them itself.
void ignore_diagnostic(const std::string&, void*) {}

class PopplerPage final : public PdfPage {
 public:
  explicit PopplerPage(std::unique_ptr<poppler::page> page) : page_(std::move(page)) {}

  std::optional<std::string> text() override {
    // Reading order without the column padding of the physical layout.
    const poppler::byte_array bytes =
        page_->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // The byte array carries no terminator, so the string is built from its range.
    std::string text(bytes.begin(), bytes.end());
    // poppler ends a page's text with a form feed, the page break of plain-text output.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    // Checked after the form feed is gone, so a page holding nothing else counts as having no
    // text.
    if (text.empty()) return std::nullopt;
    return text;
  }

  PageSize media_box() override {
    const poppler::rectf box = page_->page_rect(poppler::media_box);
    return PageSize{box.width(), box.height()};
  }

  std::optional<Bitmap> rasterize(double width, double height, RasterUse use) override {
    const PageSize box = media_box();
    // The box sizes are divisors below, so an empty box has to be turned away first.
    if (box.width <= 0 || box.height <= 0 || width <= 0 || height <= 0) return std::nullopt;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    // Recognition gets one byte per pixel, a third of what the RGB for other uses takes.
    const bool gray = use == RasterUse::Recognition;
    renderer.set_image_format(gray ? poppler::image::format_gray8 : poppler::image::format_rgb24);
    // Boxes are measured in points, 72 to the inch. A page 612 points wide drawn 2550 pixels wide
    // gives 2550 / 612 * 72 = 300 dots per inch. The two axes are worked out separately, so the
    // page fills the requested size even if the proportions differ.
    const double xres = width / box.width * 72, yres = height / box.height * 72;
    const poppler::image image = renderer.render_page(page_.get(), xres, yres);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
    Bitmap bitmap;
    // The size comes from the image poppler made, which may differ from the requested one by
    // rounding.
    bitmap.width = image.width();
    bitmap.height = image.height();
    bitmap.channels = gray ? 1 : 3;
    bitmap.stride = static_cast<size_t>(bitmap.width) * bitmap.channels;
    // A Bitmap has room for one resolution, so the two axes are averaged.
    bitmap.dpi = (xres + yres) / 2;
    bitmap.pixels.resize(bitmap.stride * static_cast<size_t>(bitmap.height));
    const char* data = image.const_data();
    const size_t source_stride = static_cast<size_t>(image.bytes_per_row());
    // poppler's rows can be longer than their pixels; only the pixel bytes of each are kept.
    for (int y = 0; y < bitmap.height; ++y)
      std::memcpy(bitmap.pixels.data() + y * bitmap.stride, data + y * source_stride, bitmap.stride);
    return bitmap;
  }

 private:
  std::unique_ptr<poppler::page> page_;
};

class PopplerDocument final : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
  bool locked() override { return doc_->is_locked(); }
  int page_count() override { return doc_->pages(); }
  std::unique_ptr<PdfPage> page(int index) override {
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    // Null tells the caller that this page cannot be read, while the document stays usable.
    if (!page) return nullptr;
    return std::make_unique<PopplerPage>(std::move(page));
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::unique_ptr<PdfDocument> open_pdf_with_poppler(const std::string& path) {
  // Installed before loading, because damage is already reported while the file is being parsed.
  poppler::set_debug_error_function(ignore_diagnostic, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return nullptr;
  return std::make_unique<PopplerDocument>(std::move(doc));
}

}  // namespace ocr_helper
