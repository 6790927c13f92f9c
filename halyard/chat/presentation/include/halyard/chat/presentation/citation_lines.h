#pragma once
// What one source line under an answer does, by the first rule that applies: a web page opens
// in the browser, a local file (one the openable guard accepts) opens in its application, a
// picture opens the preview sheet, anything else is a plain label.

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
}  // namespace citation_menu

}  // namespace halyard
