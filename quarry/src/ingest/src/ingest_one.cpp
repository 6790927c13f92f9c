#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "quarry/chunk/chunker.h"
#include "quarry/core/os_error.h"
#include "quarry/ingest/ingest.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::ingest";

// SHA-256 of the file's bytes, read in 64 KiB pieces; no second copy of the file is held.
Result<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(Error(os_error_text(errno)).context("could not open " + path.string()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return common::fail(Error(os_error_text(err)).context("could not read " + path.string()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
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
