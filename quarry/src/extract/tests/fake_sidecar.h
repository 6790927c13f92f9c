/*
 * Answers each helper call from fields that a test sets beforehand, and logs the text and
 * recognition calls in order. The rendering methods return empty results and leave no record.
 */
#pragma once
// A stand-in for the OCR helper: canned replies, and a record of what was asked.

#include <string>
#include <vector>

#include "quarry/sidecar/sidecar.h"

namespace quarry {

struct FakeSidecar final : OcrSidecar {
  TextReply layer;
  // Holds a Result so that a test can put an error here; the default is a success with no pages.
  Result<std::vector<OcrPage>> recognized = std::vector<OcrPage>{};
  OcrPage image{0, "scanned words", 0.5};
  // Mutable because the interface's methods are const.
  mutable std::vector<std::string> calls;
  mutable std::vector<uint64_t> ocr_pages;

  Result<TextReply> pdf_text(const std::filesystem::path&) const override {
    calls.push_back("pdf-text");
    return layer;
  }
  Result<std::vector<OcrPage>> ocr_pdf(const std::filesystem::path&, std::span<const uint64_t> pages,
                                       uint32_t dpi) const override {
    calls.push_back("ocr-pdf " + std::to_string(dpi));
    // Replaces the earlier list, so ocr_pages shows only the latest request while calls keeps
    // growing.
    ocr_pages.assign(pages.begin(), pages.end());
    return recognized;
  }
  Result<OcrPage> ocr_image(const std::filesystem::path&) const override {
    calls.push_back("ocr-image");
    return image;
  }
  Result<std::vector<RenderPage>> render_pdf(const std::filesystem::path&, std::span<const uint64_t>,
                                             uint32_t) const override {
    return std::vector<RenderPage>{};
  }
  Result<RenderPage> render_image(const std::filesystem::path&) const override { return RenderPage{}; }
};

}  // namespace quarry
