#pragma once
// Turning one file into page texts: the readers for text kinds, the OCR helper for PDFs and
// images, the transcriber for audio and video. Stateless; any thread may extract.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"
#include "quarry/extract/file_kind.h"
#include "quarry/sidecar/sidecar.h"

namespace quarry {

inline constexpr std::string_view kNoSidecarMessage = "OCR sidecar unavailable (see `quarry doctor`)";
inline constexpr std::string_view kNoTranscriberMessage =
    "transcriber unavailable (transcription disabled or model failed to load)";

// The loaded speech model.
class MediaTranscriber {
 public:
  virtual ~MediaTranscriber() = default;
  // `path` opens the media (it may name an open descriptor); messages name it `shown_as`.
  virtual Result<std::vector<std::string>> transcribe(const std::filesystem::path& path,
                                                      const std::filesystem::path& shown_as) = 0;
};

// Borrowed for one call; either may be absent.
struct ExtractionTools {
  const OcrSidecar* sidecar = nullptr;
  std::shared_ptr<MediaTranscriber> transcriber;
  // Why there is no transcriber, when its loading failed: each media file's error says it.
  std::string transcriber_failure;
};

struct ExtractedDoc {
  std::vector<std::string> pages;    // page 1 first
  std::optional<std::string> title;  // the file stem
  bool text_cut = false;             // the file holds more text than the readers' cap
};

// A file opened for extraction. The readers read through the descriptor, so what is read is
// the file that was opened, whatever happens to its path meanwhile.
struct ExtractSource {
  int fd = -1;
  std::filesystem::path path;  // for the title and messages
  // A path that names the open file itself, for tools that run as programs of their own.
  std::filesystem::path descriptor_path() const;
};

Result<ExtractedDoc> extract(const ExtractSource& source, FileKind kind, const ExtractionTools& tools);

// Opens the path (following links) and extracts it.
Result<ExtractedDoc> extract(const std::filesystem::path& path, FileKind kind, const ExtractionTools& tools);

// One text per page of the PDF, empty pages included: the text layer, or the recognised text
// for pages whose text layer is missing or poor (at most kOcrPageCap of them). Log lines name
// the file as `shown_as` when it is given (the helper may be handed another name for it).
Result<std::vector<std::string>> extract_pdf(const OcrSidecar& sidecar, const std::filesystem::path& path,
                                             const std::filesystem::path& shown_as = {});

// One page: the OCR text of an image (empty for a picture without text).
Result<std::vector<std::string>> extract_image(const OcrSidecar& sidecar, const std::filesystem::path& path,
                                               const std::filesystem::path& shown_as = {});

// A page's text layer is replaced by recognition when, trimmed, it has fewer characters than
// this or at least this share of U+FFFD (text that decoded badly).
inline constexpr size_t kMinUsablePageChars = 50;
inline constexpr double kMaxReplacementShare = 0.05;
inline constexpr size_t kOcrPageCap = 100;
inline constexpr uint32_t kOcrDpi = 300;

bool page_needs_ocr(std::string_view text);

// What a page keeps once OCR has read it: the recognised text in place of a text layer that is
// empty or garbled; a clean text layer kept when recognition read no more than it, else the
// layer followed by the recognised text.
std::string page_after_ocr(std::string layer, std::string recognized);

// The file name without its last extension, invalid UTF-8 replaced; none without a file name.
std::optional<std::string> title_from_path(const std::filesystem::path& path);

}  // namespace quarry
