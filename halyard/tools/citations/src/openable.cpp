/*
 * Resolves the root and the path first and compares them afterwards, so that the comparison sees
 * real locations and not links or "..".
 */
#include "halyard/tools/citations/openable.h"

#include <algorithm>

namespace halyard {

namespace fs = std::filesystem;

std::optional<fs::path> openable(const fs::path& path, const std::optional<fs::path>& documentRoot) {
  if (!documentRoot || documentRoot->empty() || path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(*documentRoot, ec);
  if (ec) return std::nullopt;
  // canonical fails for a path that does not exist, so a missing file is refused here too.
  const fs::path resolved = fs::canonical(path.is_absolute() ? path : *documentRoot / path, ec);
  if (ec || !fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  // Component by component, so that "/docs-old/x" is not taken to be inside "/docs".
  auto [rootEnd, inside] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  // The root must be used up with something left over: against the root /docs, /docs/a.txt leaves
  // a.txt and passes.
  if (rootEnd != root.end() || inside == resolved.end()) return std::nullopt;
  return resolved;
}

}  // namespace halyard
