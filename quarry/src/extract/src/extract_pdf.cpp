/*
 * Builds page texts for PDFs and images from the OCR helper's replies. A PDF's text layer is
 * fetched first, each page is judged by character counts, and only the poor pages are sent for
 * recognition, whose result is then merged with the layer. The same counts decide both which pages
 * are sent and which text survives the merge.
 */
#include <cctype>
#include <cstdio>

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/extract/extract.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::extract";

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

namespace {

struct TextCounts {
  size_t chars = 0;         // of the trimmed text
  size_t replacements = 0;  // U+FFFD among them
  size_t readable = 0;      // letters, digits and other characters that carry meaning
};

// decode_at moves `at` past each character, so the counts are of code points, not bytes. ASCII
// punctuation counts as a character but not as readable: "a-1" has 3 characters, 2 readable.
TextCounts counts_of(std::string_view page) {
  const std::string_view trimmed = text::trim(page);
  TextCounts counts;
  for (size_t at = 0; at < trimmed.size();) {
    const char32_t c = text::decode_at(trimmed, at);
    ++counts.chars;
    if (c == U'\uFFFD') ++counts.replacements;
    else if (c >= 0x80 ? !text::is_whitespace(c) : std::isalnum(static_cast<unsigned char>(c)) != 0) ++counts.readable;
  }
  return counts;
}

// With the share at 0.05, 4 bad characters in 60 are garbled and 2 in 60 are not. An empty page is
// never garbled; it is caught by the length test instead.
bool garbled(const TextCounts& counts) {
  return counts.chars != 0 &&
         static_cast<double>(counts.replacements) / static_cast<double>(counts.chars) >= kMaxReplacementShare;
}

}  // namespace

bool page_needs_ocr(std::string_view page) {
  const TextCounts counts = counts_of(page);
  return counts.chars < kMinUsablePageChars || garbled(counts);
}

std::string page_after_ocr(std::string layer, std::string recognized) {
  const TextCounts from_layer = counts_of(layer), from_ocr = counts_of(recognized);
  // A layer of nothing but dots or U+FFFD loses even to an empty recognition; a garbled one with
  // some readable text gives way only if OCR read something.
  if (from_layer.readable == 0 || (garbled(from_layer) && from_ocr.readable > 0)) return recognized;
  // A short but clean layer (a caption, invisible text over a scan, a tiny font, a huge page)
  // is what the document says; recognition only adds what it read beyond it.
  if (garbled(from_layer) || from_ocr.readable <= from_layer.readable) return layer;
  // A 12-letter caption over a scan where OCR read 400 letters keeps both, caption first.
  return layer + "\n\n" + recognized;
}

Result<std::vector<std::string>> extract_pdf(const OcrSidecar& sidecar, const std::filesystem::path& path,
                                             const std::filesystem::path& shown_as) {
  const std::string name = (shown_as.empty() ? path : shown_as).string();
  const TextReply layer = TRY(sidecar.pdf_text(path));
  // Sized by the page count, so a page the helper left out stays empty and is chosen for OCR
  // below.
  std::vector<std::string> pages(layer.page_count);
  for (const TextPage& page : layer.pages)
    if (page.index < layer.page_count) pages[page.index] = page.text;

  std::vector<uint64_t> chosen;
  for (uint64_t i = 0; i < pages.size(); ++i)
    if (page_needs_ocr(pages[i])) chosen.push_back(i);
  if (chosen.empty()) return pages;
  if (chosen.size() > kOcrPageCap) {
    common::log(common::LogLevel::Warn, kTarget,
                name + ": OCR capped at " + std::to_string(kOcrPageCap) + " pages; " +
                    std::to_string(chosen.size() - kOcrPageCap) + " pages left unindexed");
    // Page numbers were collected in ascending order, so the earliest pages are kept; later ones
    // keep whatever their text layer held.
    chosen.resize(kOcrPageCap);
  }
  common::log(common::LogLevel::Info, kTarget,
              name + ": OCR for " + std::to_string(chosen.size()) + "/" + std::to_string(layer.page_count) + " pages");

  const std::vector<OcrPage> recognized = TRY(sidecar.ocr_pdf(path, chosen, kOcrDpi));
  for (const OcrPage& page : recognized) {
    // The index comes from the helper's reply and must be checked before it is used on `pages`.
    if (page.index >= layer.page_count) continue;
    if (common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, kTarget,
                  "page " + std::to_string(page.index) + " OCR confidence " + two_decimals(page.confidence));
    pages[page.index] = page_after_ocr(std::move(pages[page.index]), page.text);
  }
  return pages;
}

Result<std::vector<std::string>> extract_image(const OcrSidecar& sidecar, const std::filesystem::path& path,
                                               const std::filesystem::path& shown_as) {
  auto page = TRY(sidecar.ocr_image(path));
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kTarget,
                (shown_as.empty() ? path : shown_as).string() + ": image OCR confidence " +
                    two_decimals(page.confidence));
  return std::vector<std::string>{std::move(page.text)};
}

}  // namespace quarry
