/*
 * Sorts a citation into one kind of line and fills in the target, tooltip, menu and symbol that go
 * with it. citationLine tries webAddress first and asks openable about a file only when that finds
 * nothing, so a web citation never reaches the file checks.
 */
#include "halyard/chat/presentation/citation_lines.h"

#include <QUrl>

#include "halyard/tools/citations/openable.h"

namespace halyard {

std::optional<std::string> webAddress(std::string_view path) {
  if (!path.starts_with("https://") && !path.starts_with("http://")) return std::nullopt;
  const QUrl url(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

namespace {
// A cited file may come as a path or as a file: URL.
std::filesystem::path localPath(const std::string& fileURL) {
  if (fileURL.starts_with("file:")) return QUrl(QString::fromStdString(fileURL)).toLocalFile().toStdString();
  return fileURL;
}
}  // namespace

CitationLine citationLine(const Citation& citation, const std::optional<std::filesystem::path>& documentRoot,
                          bool thumbnailDecodes) {
  CitationLine line;
  // Independent of the kind: a web or file line can show its thumbnail too, and a picture line
  // whose thumbnail doesn't decode falls back to the symbol.
  line.showsThumbnail = citation.thumbnail.has_value() && thumbnailDecodes;
  const auto web = webAddress(citation.path);
  std::optional<std::filesystem::path> file;
  if (!web && citation.fileURL) file = openable(localPath(*citation.fileURL), documentRoot);

  if (web) {
    line.kind = CitationLine::Kind::web;
    line.target = *web;
    line.tooltip = *web;
    line.menu = {citation_menu::openInBrowser, citation_menu::copyLink};
  } else if (file) {
    line.kind = CitationLine::Kind::localFile;
    line.target = file->string();
    line.tooltip = line.target;
    line.menu = {citation_menu::open, citation_menu::reveal, citation_menu::copyPath};
    if (file->extension() == ".rtf") {
      const auto twin = std::filesystem::path(*file).replace_extension(".md");
      // The error_code overload doesn't throw, so a twin that can't be checked counts as absent
      // and the line keeps its plain file menu.
      std::error_code ignored;
      if (std::filesystem::is_regular_file(twin, ignored)) {
        line.markdownTwin = twin.string();
        // Goes in second place, right after Open, which stays the first entry.
        line.menu.insert(line.menu.begin() + 1, citation_menu::openMarkdown);
      }
    }
  } else if (citation.thumbnail) {
    line.kind = CitationLine::Kind::picture;
    line.tooltip = "View " + citation.name;
  }
  line.symbol = web ? "globe" : (file ? "doc.text" : "text.bubble");
  return line;
}

}  // namespace halyard
