#pragma once
// Readers for the kinds that need no outside program: plain text (also Markdown and CSV,
// whose syntax is not interpreted) and HTML. Both return at most kTextCapBytes of UTF-8, and
// read only a bounded prefix of the file so that a huge file never sits in memory whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarry/core/error.h"

namespace quarry {

inline constexpr size_t kTextCapBytes = 2'097'152;

// HTML markup is dropped before the text cap applies, so an HTML page may be read this far.
inline constexpr size_t kHtmlReadLimitBytes = 4 * kTextCapBytes;

// Decodes bytes as UTF-8; each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Cuts UTF-8 text at the largest character boundary at or below `cap` bytes; true when it cut.
bool cap_utf8(std::string& text, size_t cap = kTextCapBytes);

// A reader's text and whether the file held more than it gives (the cap, or the HTML read limit).
struct ReadText {
  std::string text;
  bool cut = false;
};
Result<ReadText> read_plain_text(int fd, const std::filesystem::path& path);
Result<ReadText> read_html_text(int fd, const std::filesystem::path& path);

// The file's text, decoded lossily and capped. Fails with "could not read {path}".
Result<std::string> read_plain(const std::filesystem::path& path);
// The same from an open file, read from its start; `path` names it in messages.
Result<std::string> read_plain(int fd, const std::filesystem::path& path);

// The visible text of an HTML file: tags stripped (script and style contents dropped), six
// common named and all numeric character references decoded once, whitespace folded, at
// most one blank line in a row.
Result<std::string> read_html(const std::filesystem::path& path);
Result<std::string> read_html(int fd, const std::filesystem::path& path);

// The tag stripping, entity decoding and whitespace folding of read_html, on text.
std::string html_to_text(std::string_view html);

}  // namespace quarry
