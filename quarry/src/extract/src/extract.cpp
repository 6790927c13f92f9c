#include "quarry/extract/extract.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"
#include "common/read_file.h"
#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"

namespace quarry {

std::optional<std::string> title_from_path(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  // The stem is the name without its last extension; a name that is only ".x" keeps itself.
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return lossy_utf8(stem);
}

Result<std::vector<std::string>> extract_image(OcrSidecar& sidecar, const std::filesystem::path& path) {
  auto page = TRY(sidecar.ocr_image(path));
  char confidence[32];
  std::snprintf(confidence, sizeof confidence, "%.2f", static_cast<double>(page.confidence));
  common::log(common::LogLevel::Debug, "quarry::extract",
              path.string() + ": image OCR confidence " + confidence);
  return std::vector<std::string>{std::move(page.text)};
}

std::filesystem::path ExtractSource::descriptor_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

Result<ExtractedDoc> extract(const ExtractSource& source, FileKind kind, const ExtractionTools& tools) {
  ExtractedDoc doc;
  doc.title = title_from_path(source.path);
  switch (kind) {
    case FileKind::Text:
    case FileKind::Markdown:
    case FileKind::Csv:
      doc.pages.push_back(TRY(read_plain(source.fd, source.path)));
      break;
    case FileKind::Html:
      doc.pages.push_back(TRY(read_html(source.fd, source.path)));
      break;
    case FileKind::Pdf:
      if (tools.sidecar == nullptr) return common::fail(Error(std::string(kNoSidecarMessage)));
      doc.pages = TRY(tools.sidecar->extract_pdf(source.descriptor_path()));
      break;
    case FileKind::Image:
      if (tools.sidecar == nullptr) return common::fail(Error(std::string(kNoSidecarMessage)));
      doc.pages = TRY(extract_image(*tools.sidecar, source.descriptor_path()));
      break;
    case FileKind::Audio:
    case FileKind::Video:
      if (!tools.transcriber) return common::fail(Error(std::string(kNoTranscriberMessage)));
      doc.pages = TRY(tools.transcriber->transcribe(source.descriptor_path(), source.path));
      break;
  }
  return doc;
}

Result<ExtractedDoc> extract(const std::filesystem::path& path, FileKind kind, const ExtractionTools& tools) {
  auto fd = common::open_for_reading(path);
  if (!fd) return common::fail(Error(os_error_text(fd.error().value())).context("could not read " + path.string()));
  return extract(ExtractSource{fd->get(), path}, kind, tools);
}

}  // namespace quarry
