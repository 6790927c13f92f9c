/*
 * Refreshes a single file on request, outside a scan. The path text is checked first, then the
 * file is opened below the root, and type and size are judged before any tool is loaded. From
 * there it shares prepare_opened and store with the normal pass, and finishes by pruning orphaned
 * vectors and embedding what is missing. A path that is gone from disk is removed from the index
 * instead.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "quarry/core/os_error.h"
#include "quarry/core/text.h"
#include "quarry/ingest/ingest.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/excludes.h"
#include "quarry/scan/open_below.h"
#include "prepare.h"

namespace quarry {
namespace {

// The scan's rules on the path text alone: below the root, no hidden component, not excluded
// itself nor inside an excluded folder.
Result<void> check_scan_rules(const Config& config, std::string_view rel) {
  const std::string quoted(rel);
  if (rel.empty() || rel.front() == '/')
    return common::fail(Error(quoted + " is not a path below the source root"));
  std::vector<std::string_view> parts;
  // Empty components are kept so that the checks below can refuse them: "a//b" splits into "a", ""
  // and "b", and "a/" into "a" and "".
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto part : parts) {
    // Tested before the leading-dot rule, which would otherwise report ".." and "." as hidden
    // names.
    if (part == "..")
      return common::fail(Error(quoted + " leaves the source root; only files below it can be indexed"));
    if (part.empty() || part == ".")
      return common::fail(
          Error(quoted + " is not a plain path below the source root (empty or \".\" component)"));
    if (part.starts_with('.'))
      return common::fail(Error(quoted + " is hidden; names beginning with \".\" are never indexed"));
  }
  const Excludes excludes = TRY(Excludes::compile(config.source.exclude_globs));
  std::string folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += (i == 0 ? "" : "/") + std::string(parts[i]);
    // For "a/b/c.pdf" this tries "a", "a/x", "a/b" and "a/b/x". The made-up child "x" catches
    // patterns that match a folder's contents but not its own name.
    if (excludes.matches(folder) || excludes.matches(folder + "/x"))
      return common::fail(Error(quoted + " lies in an excluded folder (source.exclude_globs)"));
  }
  if (excludes.matches(rel)) return common::fail(Error(quoted + " is excluded by source.exclude_globs"));
  return {};
}

}  // namespace

Result<std::string> reindex_path(IndexDb& db, const Config& config, std::string_view rel_path,
                                 const ToolLoaders& loaders) {
  const std::string rel(rel_path);
  const std::string shown = text::display_name(rel);
  TRY_VOID(check_scan_rules(config, rel));
  const std::filesystem::path root = TRY(expand_tilde(config.source.root));
  const std::filesystem::path abs = root / rel;
  const int64_t now_ms = now_unix_ms();

  // Opened without following any link from the root on; type and size are the open file's.
  const common::UniqueFd root_fd = TRY(open_root(root));
  auto opened = open_below(root_fd.get(), rel);
  if (!opened.ok()) {
    // Only a missing file may lead to removal; after other open failures, such as a refused link,
    // the index entry stays as it is.
    if (!opened.error().missing) return common::fail(std::move(opened.error().error));
    if (TRY(db.remove_file(rel))) {
      TRY(db.prune_orphan_embeddings());
      return shown + " no longer exists on disk; removed from the index";
    }
    return common::fail(Error(shown + " does not exist on disk or in the index"));
  }
  const std::string ext = lowercase_extension(std::filesystem::path(rel).filename().string());
  auto kind = file_kind_from_extension(ext);
  if (!kind) return common::fail(Error("unrecognized file type ." + ext));
  const uint64_t limit = max_file_bytes(config);
  const auto size = static_cast<uint64_t>(opened->st.st_size);
  // A limit of 0 means no limit.
  if (limit != 0 && size > limit) {
    return common::fail(Error(shown + " is " + std::to_string(size / 1'048'576) +
                              " MB, over source.max_file_mb (" + std::to_string(config.source.max_file_mb) +
                              ")"));
  }
  // Marked as not evicted and without a known error, so media in which the model heard nothing
  // before is transcribed again here.
  const ScannedFile file{rel, abs, size, mtime_ms_of(opened->st), false, *kind, std::nullopt};

  std::unique_ptr<OcrSidecar> sidecar;
  ExtractionTools tools;
  // A tool that cannot be loaded ends the call before anything is stored, leaving the file's
  // present entry alone.
  if (needs_ocr(*kind)) {
    auto dir = TRY(config.index_dir());
    sidecar = TRY(loaders.ensure_sidecar(dir / "bin"));
    // `tools` only borrows the helper; `sidecar` has to live until prepare_opened returns.
    tools.sidecar = sidecar.get();
  } else if (needs_transcriber(*kind) && config.transcription.enabled) {
    auto dir = TRY(config.index_dir());
    tools.transcriber = TRY(loaders.load_transcriber(config, dir / "models"));
  }

  const ingest::Prepared prepared = ingest::prepare_opened(std::move(*opened), config, file, tools);
  const FileStatus outcome = TRY(ingest::store(db, file, prepared, now_ms));
  // Runs after the store, since replacing the file's chunks can leave old vectors without a text.
  TRY(db.prune_orphan_embeddings());
  uint64_t embedded = 0;
  if (outcome == FileStatus::Indexed) {
    auto dir = TRY(config.index_dir());
    auto embedder = TRY(make_embedder(config, dir / "models"));
    // Covers the whole index, so the count reported can include chunks of other files.
    embedded = TRY(embed_missing(db, *embedder));
  }
  return shown + ": status " + std::string(file_status_text(outcome)) + ", " + std::to_string(embedded) +
         " chunk(s) embedded";
}

}  // namespace quarry
