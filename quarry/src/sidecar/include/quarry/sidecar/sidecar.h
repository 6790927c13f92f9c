#pragma once
// quarry's client for its OCR helper program: the helper's bytes travel inside quarry, are
// written into the index folder's "bin" when missing or different, and each request starts
// one helper process with the request on its command line and reads its one JSON line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry {

struct ProbeReply {
  bool ok = false;
  uint32_t version = 0;
};

struct TextPage {
  uint64_t index = 0;  // from 0
  std::string text;    // empty when the page has no text layer
};

struct TextReply {
  uint64_t page_count = 0;
  std::vector<TextPage> pages;
};

struct OcrPage {
  uint64_t index = 0;
  std::string text;        // recognised lines joined with "\n"
  double confidence = 0;   // mean over the lines, 0 to 1; 0 without lines
};

struct OcrReply {
  std::vector<OcrPage> pages;
};

struct RenderPage {
  uint64_t index = 0;
  std::string png_base64;
};

struct RenderReply {
  std::vector<RenderPage> pages;
};

// What extraction and enrichment ask of the OCR helper. The installed helper answers
// (Sidecar); tests hand in stand-ins.
class OcrSidecar {
 public:
  virtual ~OcrSidecar() = default;
  virtual Result<TextReply> pdf_text(const std::filesystem::path& pdf) const = 0;
  // An empty page list starts nothing and gives an empty list.
  virtual Result<std::vector<OcrPage>> ocr_pdf(const std::filesystem::path& pdf, std::span<const uint64_t> pages,
                                               uint32_t dpi) const = 0;
  virtual Result<OcrPage> ocr_image(const std::filesystem::path& image) const = 0;
  // Pages not in the document are left out of the answer.
  virtual Result<std::vector<RenderPage>> render_pdf(const std::filesystem::path& pdf, std::span<const uint64_t> pages,
                                                     uint32_t dpi) const = 0;
  virtual Result<RenderPage> render_image(const std::filesystem::path& image) const = 0;
};

// How long a helper run may take before it is stopped and its request fails, and how large
// its reply may grow. A run is allowed `base`, a text-layer run (all pages of a document at
// once) 5 × `base`, a picture 2 × `base`, and page runs `base` plus `per_page` a page.
struct SidecarLimits {
  std::chrono::milliseconds base{60'000};
  std::chrono::milliseconds per_page{30'000};
  size_t max_reply_bytes = size_t{64} << 20;
};

class Sidecar final : public OcrSidecar {
 public:
  // Installs the carried helper as `dir`/ocr-helper unless the file there already has its
  // contents, then checks that it starts and answers.
  static Result<Sidecar> ensure(const std::filesystem::path& dir);
  // The same with another program in place of the carried one.
  static Result<Sidecar> ensure_program(const std::filesystem::path& dir, std::string_view program,
                                        const SidecarLimits& limits = {});

  const std::filesystem::path& path() const { return path_; }

  Result<TextReply> pdf_text(const std::filesystem::path& pdf) const override;
  Result<std::vector<OcrPage>> ocr_pdf(const std::filesystem::path& pdf, std::span<const uint64_t> pages,
                                       uint32_t dpi) const override;
  Result<OcrPage> ocr_image(const std::filesystem::path& image) const override;
  Result<std::vector<RenderPage>> render_pdf(const std::filesystem::path& pdf, std::span<const uint64_t> pages,
                                             uint32_t dpi) const override;
  Result<RenderPage> render_image(const std::filesystem::path& image) const override;

 private:
  Sidecar(std::filesystem::path path, const SidecarLimits& limits) : path_(std::move(path)), limits_(limits) {}

  std::filesystem::path path_;
  SidecarLimits limits_;
};

// The helper program's bytes as built into quarry.
std::string_view carried_helper_program();

}  // namespace quarry
