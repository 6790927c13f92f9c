#pragma once
// Small documents drawn for tests and benchmarks of PDF reading and text recognition: PDFs
// with a text layer, PDFs whose pages are only pictures of text, pictures of text, and an
// encrypted PDF. Text is set in DejaVu Sans; "\n" starts a new line.

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// One US Letter page per entry, its text in the PDF's text layer.
void write_text_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

// One US Letter page per entry, each only a picture (drawn at `dpi`) of its text: the PDF has
// no text layer. An empty entry makes a blank page.
void write_scanned_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages, double dpi = 150);

// A white PNG picture of the text in black, width by height pixels.
void write_text_png(const std::filesystem::path& path, const std::string& text, int width = 1200, int height = 400);

// A one-page PDF encrypted with a user password, so that it opens only with that password.
void write_encrypted_pdf(const std::filesystem::path& path);

}  // namespace testkit
