#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "quarry/core/os_error.h"
#include "quarry/ingest/ingest.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/excludes.h"

namespace quarry {
namespace {

// The scan's rules on the path text alone: below the root, no hidden component, not excluded
// itself nor inside an excluded folder.
Result<void> check_scan_rules(const Config& config, std::string_view rel) {
  const std::string quoted(rel);
  if (rel.empty() || rel.front() == '/')
    return common::fail(Error(quoted + " is not a path below the source root"));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto part : parts) {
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
    if (excludes.matches(folder) || excludes.matches(folder + "/x"))
      return common::fail(Error(quoted + " lies in an excluded folder (source.exclude_globs)"));
  }
  if (excludes.matches(rel)) return common::fail(Error(quoted + " is excluded by source.exclude_globs"));
  return {};
}

// The scan never follows symbolic links, so neither does a reindex: a link anywhere on the
// way from the root to the file is refused before anything behind it is read.
Result<void> check_no_links(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path at = root;
  for (const auto& part : std::filesystem::path(rel)) {
    at /= part;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return {};  // the rest does not exist
    if (S_ISLNK(st.st_mode))
      return common::fail(
          Error(std::string(rel) + " is or lies behind a symbolic link; links are never followed"));
  }
  return {};
}

}  // namespace

Result<std::string> reindex_path(IndexDb& db, const Config& config, std::string_view rel_path,
                                 const ToolLoaders& loaders) {
  const std::string rel(rel_path);
  TRY_VOID(check_scan_rules(config, rel));
  const std::filesystem::path root = TRY(expand_tilde(config.source.root));
  const std::filesystem::path abs = root / rel;
  const int64_t now_ms = now_unix_ms();
  TRY_VOID(check_no_links(root, rel));

  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR)
      return common::fail(Error(os_error_text(err)).context("could not stat " + abs.string()));
    if (TRY(db.remove_file(rel))) {
      TRY(db.prune_orphan_embeddings());
      return rel + " no longer exists on disk; removed from the index";
    }
    return common::fail(Error(rel + " does not exist on disk or in the index"));
  }
  if (!S_ISREG(st.st_mode)) return common::fail(Error(rel + " is not a regular file"));
  const std::string ext = lowercase_extension(std::filesystem::path(rel).filename().string());
  auto kind = file_kind_from_extension(ext);
  if (!kind) return common::fail(Error("unrecognized file type ." + ext));
  const uint64_t limit = max_file_bytes(config);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (limit != 0 && size > limit) {
    return common::fail(Error(rel + " is " + std::to_string(size / 1'048'576) +
                              " MB, over source.max_file_mb (" + std::to_string(config.source.max_file_mb) +
                              ")"));
  }
  const ScannedFile file{rel, abs, size, mtime_ms_of(st), false, *kind};

  std::unique_ptr<OcrSidecar> sidecar;
  ExtractionTools tools;
  if (needs_ocr(*kind)) {
    auto dir = TRY(config.index_dir());
    sidecar = TRY(loaders.ensure_sidecar(dir / "bin"));
    tools.sidecar = sidecar.get();
  } else if (needs_transcriber(*kind) && config.transcription.enabled) {
    auto dir = TRY(config.index_dir());
    tools.transcriber = TRY(loaders.load_transcriber(config, dir / "models"));
  }

  const FileStatus outcome = TRY(ingest_one(db, config, file, tools, now_ms));
  TRY(db.prune_orphan_embeddings());
  uint64_t embedded = 0;
  if (outcome == FileStatus::Indexed) {
    auto dir = TRY(config.index_dir());
    auto embedder = TRY(make_embedder(config, dir / "models"));
    embedded = TRY(embed_missing(db, *embedder));
  }
  return rel + ": status " + std::string(file_status_text(outcome)) + ", " + std::to_string(embedded) +
         " chunk(s) embedded";
}

}  // namespace quarry
