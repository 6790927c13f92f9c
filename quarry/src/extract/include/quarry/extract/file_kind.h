#pragma once
// The kinds of file quarry can index, decided by the file's extension alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry {

// In this order; the text names are what the index's files table stores.
enum class FileKind : uint8_t { Text, Markdown, Html, Csv, Pdf, Image, Audio, Video };

// "text", "markdown", "html", "csv", "pdf", "image", "audio", "video".
std::string_view file_kind_name(FileKind kind);

// The extension without its dot, compared after ASCII lower-casing; none for the empty text.
std::optional<FileKind> file_kind_from_extension(std::string_view extension);

// pdf and image go through the OCR helper; audio and video through the transcriber.
inline bool needs_ocr(FileKind kind) { return kind == FileKind::Pdf || kind == FileKind::Image; }
inline bool needs_transcriber(FileKind kind) { return kind == FileKind::Audio || kind == FileKind::Video; }

// The text after the last dot of a file name, ASCII-lower-cased; empty when there is no dot.
std::string lowercase_extension(std::string_view file_name);

std::string ascii_lower(std::string_view text);

}  // namespace quarry
