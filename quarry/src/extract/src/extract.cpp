/*
 * Turns an opened file into page texts plus a title, choosing the reader by the given kind. The
 * path overload opens the file and passes its descriptor on; text kinds are read straight from it,
 * while the OCR helper and transcriber get a /proc path naming the same descriptor. Errors from
 * PDF and image extraction have that path swapped back for the file's own name.
 */
#include "quarry/extract/extract.h"

#include <unistd.h>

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
  // "report.tar.gz" gives "report.tar", while ".bashrc" has its only dot at position 0 and stays
  // whole.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return lossy_utf8(stem);
}

namespace {

// The helper is handed the open file's descriptor path; its messages name the file itself.
Result<std::vector<std::string>> naming_the_file(Result<std::vector<std::string>> pages, const ExtractSource& source) {
  if (pages.ok()) return pages;
  const std::string alias = source.descriptor_path().string(), name = source.path.string();
  const auto& chain = pages.error().chain();
  auto renamed = [&](std::string text) {
    // The search resumes after the inserted name, so a name that itself contains the alias cannot
    // loop forever.
    for (size_t at = text.find(alias); at != std::string::npos; at = text.find(alias, at + name.size()))
      text.replace(at, alias.size(), name);
    return text;
  };
  Error error(renamed(chain.back()));
  // An Error grows outward by context(), so the chain is rebuilt from its last entry, the root
  // cause, back to the first; the order of messages is kept.
  for (size_t i = chain.size() - 1; i-- > 0;) error = std::move(error).context(renamed(chain[i]));
  return common::fail(std::move(error));
}

}  // namespace

std::filesystem::path ExtractSource::descriptor_path() const {
  // The process id is spelled out because "/proc/self" would resolve to the helper's own process
  // when another program opens it.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

Result<ExtractedDoc> extract(const ExtractSource& source, FileKind kind, const ExtractionTools& tools) {
  ExtractedDoc doc;
  doc.title = title_from_path(source.path);
  switch (kind) {
    case FileKind::Text:
    case FileKind::Markdown:
    case FileKind::Csv:
    case FileKind::Html: {
      ReadText read = TRY(kind == FileKind::Html ? read_html_text(source.fd, source.path)
                                                 : read_plain_text(source.fd, source.path));
      doc.pages.push_back(std::move(read.text));
      doc.text_cut = read.cut;
      break;
    }
    case FileKind::Pdf:
      if (tools.sidecar == nullptr) return common::fail(Error(std::string(kNoSidecarMessage)));
      doc.pages = TRY(naming_the_file(extract_pdf(*tools.sidecar, source.descriptor_path(), source.path), source));
      break;
    case FileKind::Image:
      if (tools.sidecar == nullptr) return common::fail(Error(std::string(kNoSidecarMessage)));
      doc.pages = TRY(naming_the_file(extract_image(*tools.sidecar, source.descriptor_path(), source.path), source));
      break;
    case FileKind::Audio:
    case FileKind::Video:
      if (!tools.transcriber) {
        if (!tools.transcriber_failure.empty())
          return common::fail(Error("transcriber unavailable: " + tools.transcriber_failure));
        return common::fail(Error(std::string(kNoTranscriberMessage)));
      }
      doc.pages = TRY(tools.transcriber->transcribe(source.descriptor_path(), source.path));
      break;
  }
  return doc;
}

Result<ExtractedDoc> extract(const std::filesystem::path& path, FileKind kind, const ExtractionTools& tools) {
  auto fd = common::open_for_reading(path);
  if (!fd) return common::fail(Error(os_error_text(fd.error().value())).context("could not read " + path.string()));
  // `fd` owns the descriptor and outlives this call; ExtractSource only borrows the number.
  return extract(ExtractSource{fd->get(), path}, kind, tools);
}

}  // namespace quarry
