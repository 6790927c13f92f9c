#pragma once
// What one source line under an answer does, by the first rule that applies: a web page opens
// in the browser, a local file (one the openable guard accepts) opens in its application, a
// picture opens the preview sheet, anything else is a plain label. A rich-text note with its
// Markdown twin beside it also offers the twin, which any text editor shows as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/citation.h"

namespace halyard {

struct CitationLine {
  enum class Kind { web, localFile, picture, plain };

  Kind kind = Kind::plain;
  std::string target;                // web: the address; local file: the resolved path
  std::string tooltip;               // empty for a plain line
  std::string symbol;                // the icon when the thumbnail is not shown
  bool showsThumbnail = false;       // the thumbnail decodes and is the icon
  std::vector<std::string_view> menu;
  // Local file: the Markdown twin beside a rich-text note, which reads as text anywhere; empty
  // when there is none.
  std::string markdownTwin;

  bool operator==(const CitationLine&) const = default;
};

// The web address of a path that begins with "http://" or "https://" and parses as a URL with
// a host; nothing otherwise.
std::optional<std::string> webAddress(std::string_view path);

// `thumbnailDecodes`: the citation's thumbnail is a picture the platform can draw.
CitationLine citationLine(const Citation& citation, const std::optional<std::filesystem::path>& documentRoot,
                          bool thumbnailDecodes);

namespace citation_menu {
inline constexpr std::string_view openInBrowser = "Open in Browser";
inline constexpr std::string_view copyLink = "Copy Link";
inline constexpr std::string_view open = "Open";
inline constexpr std::string_view reveal = "Show in File Manager";
inline constexpr std::string_view copyPath = "Copy Path";
inline constexpr std::string_view openMarkdown = "Open Markdown Copy";
}  // namespace citation_menu

}  // namespace halyard
