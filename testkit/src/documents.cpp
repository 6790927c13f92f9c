/*
 * Draws small test documents through cairo: PDFs with real text, PDFs whose pages are pictures of
 * text, and a PNG, plus an encrypted PDF put together by hand. The cairo writers share draw_text
 * for layout and finish for teardown. Cairo keeps an error inside its objects, so the drawing
 * calls go unchecked until the end.
 */
#include "testkit/documents.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {
namespace {

constexpr double kLetterWidth = 612, kLetterHeight = 792;  // points
constexpr double kFontSize = 16, kMargin = 72;

// Lines of text from the top-left margin of a page measured in points.
void draw_text(cairo_t* cr, const std::string& text) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  std::istringstream lines(text);
  std::string line;
  // A baseline, not the top of the letters: lines sit at 72, 96, 120 and so on. Nothing wraps or
  // starts a new page, so long text runs off the edge.
  double y = kMargin;
  while (std::getline(lines, line)) {
    cairo_move_to(cr, kMargin, y);
    cairo_show_text(cr, line.c_str());
    y += kFontSize * 1.5;
  }
}

void check(cairo_status_t status, const std::filesystem::path& path) {
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("could not draw " + path.string() + ": " + cairo_status_to_string(status));
}

void finish(cairo_t* cr, cairo_surface_t* surface, const std::filesystem::path& path) {
  // Each status is read while its object still exists, and finishing the surface flushes the
  // output, so write errors can show only after that. The checks come last because they throw; by
  // then both objects are released.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t written = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  check(drawn, path);
  check(written, path);
}

}  // namespace

void write_text_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kLetterWidth, kLetterHeight);
  cairo_t* cr = cairo_create(surface);
  for (const auto& page : pages) {
    draw_text(cr, page);
    cairo_show_page(cr);
  }
  finish(cr, surface, path);
}

void write_scanned_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages, double dpi) {
  // Pixels per point: 144 dpi gives 2, so a 1224 by 1584 picture.
  const double scale = dpi / 72;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kLetterWidth, kLetterHeight);
  cairo_t* cr = cairo_create(surface);
  for (const auto& page : pages) {
    cairo_surface_t* picture = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(kLetterWidth * scale), static_cast<int>(kLetterHeight * scale));
    cairo_t* pc = cairo_create(picture);
    cairo_set_source_rgb(pc, 1, 1, 1);
    cairo_paint(pc);
    cairo_scale(pc, scale, scale);
    draw_text(pc, page);
    cairo_destroy(pc);
    // Shrinks the picture back to 612 by 792 points. Without save and restore the scale would pile
    // up from page to page.
    cairo_save(cr);
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(picture);
    cairo_show_page(cr);
  }
  finish(cr, surface, path);
}

void write_text_png(const std::filesystem::path& path, const std::string& text, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // Text about as large as on a page scanned at 300 dots per inch.
  cairo_scale(cr, 300.0 / 72, 300.0 / 72);
  // draw_text starts at (72, 72), so this moves the first baseline to (12, 24) in points, which is
  // pixel (50, 100).
  cairo_translate(cr, -kMargin + 12, -kMargin + 24);
  draw_text(cr, text);
  check(cairo_surface_write_to_png(surface, path.c_str()), path);
  finish(cr, surface, path);
}

void write_encrypted_pdf(const std::filesystem::path& path) {
  // The standard security handler (RC4, 40-bit) with password checks that the empty password
  // does not pass: readers need the user password to open the document at all.
  const std::string hex32(64, 'A');
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
      "<< /Filter /Standard /V 1 /R 2 /O <" + hex32 + "> /U <" + hex32 + "> /P -4 >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's first byte. List position
    // sets the object number that the "4 0 R" style references rely on.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    // Cross-reference entries are exactly 20 bytes long. The first object follows the 9-byte
    // header, so its offset is written 0000000009.
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Encrypt 4 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // Binary mode keeps newlines untranslated; a changed length would shift the recorded offsets.
  std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace testkit
