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

bool page_needs_ocr(std::string_view page) {
  const std::string_view trimmed = text::trim(page);
  size_t chars = 0, replacements = 0;
  for (size_t at = 0; at < trimmed.size();) {
    replacements += text::decode_at(trimmed, at) == U'\uFFFD';
    ++chars;
  }
  if (chars < kMinUsablePageChars) return true;
  return static_cast<double>(replacements) / static_cast<double>(chars) >= kMaxReplacementShare;
}

Result<std::vector<std::string>> extract_pdf(const OcrSidecar& sidecar, const std::filesystem::path& path,
                                             const std::filesystem::path& shown_as) {
  const std::string name = (shown_as.empty() ? path : shown_as).string();
  const TextReply layer = TRY(sidecar.pdf_text(path));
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
    chosen.resize(kOcrPageCap);
  }
  common::log(common::LogLevel::Info, kTarget,
              name + ": OCR for " + std::to_string(chosen.size()) + "/" + std::to_string(layer.page_count) + " pages");

  const std::vector<OcrPage> recognized = TRY(sidecar.ocr_pdf(path, chosen, kOcrDpi));
  for (const OcrPage& page : recognized) {
    if (page.index >= layer.page_count) continue;
    if (common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, kTarget,
                  "page " + std::to_string(page.index) + " OCR confidence " + two_decimals(page.confidence));
    pages[page.index] = page.text;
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
