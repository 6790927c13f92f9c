#pragma once
// The one check before the app opens or reveals a file it did not choose itself (a cited
// document, a note): the path, with symbolic links and ".." resolved, must be an existing regular
// file inside the document root. A document's own text can hold a line shaped like a search
// hit, so a cited path is outside input until it passes here.

#include <filesystem>
#include <optional>

namespace halyard {

// The resolved path when `path` (absolute, or relative to the root) is an existing regular file
// inside `documentRoot` once both are resolved; nothing otherwise, and nothing without a root.
std::optional<std::filesystem::path> openable(const std::filesystem::path& path,
                                              const std::optional<std::filesystem::path>& documentRoot);

}  // namespace halyard
