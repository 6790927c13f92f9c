#include "common/log.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "quarry/chunk/chunker.h"
#include "quarry/core/os_error.h"
#include "quarry/ingest/ingest.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::ingest";

// SHA-256 of the file's bytes, read in 64 KiB pieces; no second copy of the file is held.
Result<std::string> hash_file(const std::filesystem::path& path) {
  auto fd = common::open_for_reading(path);
  if (!fd) return common::fail(Error(os_error_text(fd.error().value())).context("could not open " + path.string()));
  common::Sha256Stream sha;
  auto read = common::read_chunks(fd->get(), [&](std::string_view piece) {
    sha.update(piece);
    return true;
  });
  if (!read) return common::fail(Error(os_error_text(read.error().value())).context("could not read " + path.string()));
  return sha.finish_hex();
}

}  // namespace

IndexResult<FileStatus> mark_evicted(IndexDb& db, const ScannedFile& file) {
  // Files are always local here, so there is nothing to ask for; the status records it.
  common::log(common::LogLevel::Info, kTarget, "evicted (content not local): " + file.rel_path);
  TRY_VOID(db.upsert_unextracted_file(file.rel_path, file_kind_name(file.kind),
                                      static_cast<int64_t>(file.size), file.mtime_ms, FileStatus::Evicted,
                                      std::nullopt));
  return FileStatus::Evicted;
}

IndexResult<FileStatus> ingest_one(IndexDb& db, const Config& config, const ScannedFile& file,
                                   const ExtractionTools& tools, int64_t now_ms) {
  if (file.evicted) return mark_evicted(db, file);
  const std::string_view kind = file_kind_name(file.kind);
  const auto size = static_cast<int64_t>(file.size);
  if (needs_transcriber(file.kind) && !config.transcription.enabled) {
    TRY_VOID(db.upsert_unextracted_file(file.rel_path, kind, size, file.mtime_ms, FileStatus::Pending,
                                        std::nullopt));
    return FileStatus::Pending;
  }
  auto doc = extract(file.abs_path, file.kind, tools);
  if (!doc.ok()) {
    const std::string message = doc.error().display();
    common::log(common::LogLevel::Warn, kTarget, "extraction failed for " + file.rel_path + ": " + message);
    TRY_VOID(
        db.upsert_unextracted_file(file.rel_path, kind, size, file.mtime_ms, FileStatus::Error, message));
    return FileStatus::Error;
  }
  auto digest = hash_file(file.abs_path);
  if (!digest.ok()) {
    TRY_VOID(db.upsert_unextracted_file(file.rel_path, kind, size, file.mtime_ms, FileStatus::Error,
                                        digest.error().display()));
    return FileStatus::Error;
  }
  const auto& pages = doc->pages;
  const uint32_t target = config.index.chunk_target_tokens, overlap = config.index.chunk_overlap_tokens;
  auto chunks = pages.size() < 2
                    ? chunk::chunk_text(pages.empty() ? std::string_view() : pages[0], target, overlap)
                    : chunk::chunk_pages(pages, target, overlap);
  common::log(common::LogLevel::Info, kTarget,
              "indexed " + file.rel_path + " (" + std::to_string(chunks.size()) + " chunks)");
  TRY_VOID(db.upsert_indexed_file(file.rel_path, kind, size, file.mtime_ms, *digest, doc->title,
                                  static_cast<int64_t>(pages.size()), chunks, now_ms));
  return FileStatus::Indexed;
}

}  // namespace quarry
