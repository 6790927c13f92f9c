/*
 * Maps file extensions to kinds and kinds to their stored names. Lookup lower-cases its input
 * first, so callers may pass an extension in any case, but without its dot.
 */
#include "quarry/extract/file_kind.h"

namespace quarry {

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Text:
      return "text";
    case FileKind::Markdown:
      return "markdown";
    case FileKind::Html:
      return "html";
    case FileKind::Csv:
      return "csv";
    case FileKind::Pdf:
      return "pdf";
    case FileKind::Image:
      return "image";
    case FileKind::Audio:
      return "audio";
    case FileKind::Video:
      return "video";
  }
  // Reached only by a value that is none of the enumerators.
  return "text";
}

// Touches only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<FileKind> file_kind_from_extension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  const std::string ext = ascii_lower(extension);
  struct Entry {
    std::string_view ext;
    FileKind kind;
  };
  // Compared with already lower-cased text, so entries must be lower-case and dotless to match.
  static constexpr Entry kTable[] = {
      {"txt", FileKind::Text},   {"md", FileKind::Markdown}, {"markdown", FileKind::Markdown},
      {"htm", FileKind::Html},   {"html", FileKind::Html},   {"csv", FileKind::Csv},
      {"pdf", FileKind::Pdf},    {"png", FileKind::Image},   {"jpg", FileKind::Image},
      {"jpeg", FileKind::Image}, {"heic", FileKind::Image},  {"mp3", FileKind::Audio},
      {"m4a", FileKind::Audio},  {"wav", FileKind::Audio},   {"ogg", FileKind::Audio},
      {"oga", FileKind::Audio},  {"opus", FileKind::Audio},  {"flac", FileKind::Audio},
      {"mp4", FileKind::Video},  {"mov", FileKind::Video},   {"webm", FileKind::Video},
      {"mkv", FileKind::Video},
  };
  for (const auto& e : kTable)
    if (e.ext == ext) return e.kind;
  return std::nullopt;
}

std::string lowercase_extension(std::string_view file_name) {
  // "a.tar.GZ" gives "gz" and ".txt" gives "txt"; "name." gives an empty text, which
  // file_kind_from_extension maps to no kind.
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(file_name.substr(dot + 1));
}

}  // namespace quarry
