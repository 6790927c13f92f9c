/*
 * Takes one planned file to its stored status in two steps. The prepare half decides whether the
 * file is read at all, then opens, extracts, hashes and chunks it into a Prepared without using
 * the index; store turns that outcome into index writes. A failure while reading travels inside
 * the Prepared as status Error, so an error returned from here comes from an index write.
 * ingest_one runs both halves in a row, and a pass over many files can run them apart.
 */
#include "common/log.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "quarry/chunk/chunker.h"
#include "quarry/core/text.h"
#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"
#include "quarry/ingest/ingest.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/open_below.h"
#include "prepare.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::ingest";

// SHA-256 of the open file's bytes from its start, read in 64 KiB pieces; no second copy of
// the file is held.
Result<std::string> hash_file(int fd, const std::filesystem::path& path) {
  // Extraction has used this same descriptor before and may have left its offset anywhere; without
  // the rewind the digest could miss the start of the file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return common::fail(Error(os_error_text(errno)).context("could not read " + path.string()));
  common::Sha256Stream sha;
  auto read = common::read_chunks(fd, [&](std::string_view piece) {
    sha.update(piece);
    return true;
  });
  if (!read) return common::fail(Error(os_error_text(read.error().value())).context("could not read " + path.string()));
  return sha.finish_hex();
}

// The walk's path of the file below the root, as the file system spells it (the relative path
// of the index has invalid UTF-8 replaced).
std::string raw_relative(const std::filesystem::path& root, const std::filesystem::path& abs_path) {
  // Trailing slashes go first so that both spellings of a root give the same result: "/data/" and
  // "/data" each turn "/data/docs/a.pdf" into "docs/a.pdf". A root of "/" alone is kept.
  std::string base = root.string();
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  std::string text = abs_path.string();
  if (text.starts_with(base)) text.erase(0, base.size());
  while (text.starts_with('/')) text.erase(0, 1);
  return text;
}

}  // namespace

namespace ingest {

namespace {

// Why a media file waits, stored with it so that status reports can say so.
std::string transcription_off() { return "transcription is off ([transcription] enabled = false)"; }
std::string no_speech(const Config& config) {
  return "whisper model " + config.transcription.whisper_model + " heard no speech in it";
}

// A file that is not read this time: a stub, media while transcription is off, or media in
// which the configured model already heard nothing (another model tries again).
Prepared unread(const Config& config, const ScannedFile& file) {
  // Status Error, the default, doubles here as "not decided": when it comes back unchanged, no
  // reason to skip the file applied and the caller goes on to read it. Size and time are the
  // scan's, since nothing is open yet.
  Prepared out;
  out.size = static_cast<int64_t>(file.size);
  out.mtime_ms = file.mtime_ms;
  if (file.evicted) {
    out.status = FileStatus::Evicted;
  } else if (needs_transcriber(file.kind) && !config.transcription.enabled) {
    out.status = FileStatus::Pending;
    out.error = transcription_off();
  } else if (needs_transcriber(file.kind) && file.known_error == no_speech(config)) {
    // The message contains the model name, so this comparison stops matching as soon as
    // whisper_model changes, and the file is then read again.
    out.status = FileStatus::Pending;
    out.error = no_speech(config);
  }
  return out;
}

// True for an empty page list too, so media that yields no pages is treated like media with only
// blank ones.
bool all_blank(const std::vector<std::string>& pages) {
  for (const auto& page : pages)
    if (!text::trim(page).empty()) return false;
  return true;
}

// Keeps the size and time already in `out`: the scan's when opening failed, the open file's when a
// later step did.
Prepared failed(Prepared out, const ScannedFile& file, std::string message) {
  out.status = FileStatus::Error;
  // Compared before the move on the next line, which leaves `message` without its text.
  out.report_error = file.known_error != message;
  out.error = std::move(message);
  return out;
}

}  // namespace

Prepared prepare(int root_fd, const std::filesystem::path& root, const Config& config, const ScannedFile& file,
                 const ExtractionTools& tools) {
  Prepared out = unread(config, file);
  // Evicted and waiting files return before any open.
  if (out.status != FileStatus::Error) return out;
  auto opened = open_below(root_fd, raw_relative(root, file.abs_path));
  if (!opened.ok()) return failed(std::move(out), file, opened.error().error.display());
  return prepare_opened(std::move(*opened), config, file, tools);
}

Prepared prepare_opened(OpenedFile opened, const Config& config, const ScannedFile& file,
                        const ExtractionTools& tools) {
  // Repeated because reindex_path comes here directly, without passing through prepare; after
  // prepare it gives the same answer again.
  Prepared out = unread(config, file);
  if (out.status != FileStatus::Error) return out;
  // The size and time stored are those of the file that was read.
  out.size = static_cast<int64_t>(opened.st.st_size);
  out.mtime_ms = mtime_ms_of(opened.st);
  const ExtractSource source{opened.fd.get(), file.abs_path};
  auto doc = extract(source, file.kind, tools);
  if (!doc.ok()) return failed(std::move(out), file, doc.error().display());
  // Checked before hashing, so silent media costs no second read of the file and is stored without
  // digest or chunks.
  if (needs_transcriber(file.kind) && all_blank(doc->pages)) {
    // Not final: a later scan with another model transcribes it again.
    out.status = FileStatus::Pending;
    out.error = no_speech(config);
    return out;
  }
  // Hashes through the descriptor that was extracted, not the path, so a file swapped in under the
  // same name meanwhile cannot supply the digest.
  auto digest = hash_file(opened.fd.get(), file.abs_path);
  if (!digest.ok()) return failed(std::move(out), file, digest.error().display());
  const auto& pages = doc->pages;
  const uint32_t target = config.index.chunk_target_tokens, overlap = config.index.chunk_overlap_tokens;
  // No pages are chunked as one empty text and a single page as plain text; from two pages on, the
  // chunker gets the whole list.
  out.chunks = pages.size() < 2 ? chunk::chunk_text(pages.empty() ? std::string_view() : pages[0], target, overlap)
                                : chunk::chunk_pages(pages, target, overlap);
  out.status = FileStatus::Indexed;
  out.digest = std::move(*digest);
  out.title = std::move(doc->title);
  out.page_count = static_cast<int64_t>(pages.size());
  if (doc->text_cut) out.text_cut_at = static_cast<int64_t>(pages.empty() ? 0 : pages[0].size());
  return out;
}

// Evicted, Pending and Error return from inside the switch; what follows it runs for Indexed
// alone. The status returned is the one written, and callers count by it.
IndexResult<FileStatus> store(IndexDb& db, const ScannedFile& file, const Prepared& prepared, int64_t now_ms) {
  const std::string_view kind = file_kind_name(file.kind);
  switch (prepared.status) {
    case FileStatus::Evicted: return mark_evicted(db, file);
    case FileStatus::Pending:
      TRY_VOID(db.upsert_unextracted_file(file.rel_path, kind, prepared.size, prepared.mtime_ms, FileStatus::Pending,
                                          prepared.error));
      return FileStatus::Pending;
    case FileStatus::Error:
      // A failure with the same message as last time drops to debug level, but the row is written
      // again all the same, with the current size and time.
      common::log(prepared.report_error ? common::LogLevel::Warn : common::LogLevel::Debug, kTarget,
                  "extraction failed for " + file.rel_path + ": " + prepared.error.value_or(""));
      TRY_VOID(db.upsert_unextracted_file(file.rel_path, kind, prepared.size, prepared.mtime_ms, FileStatus::Error,
                                          prepared.error));
      return FileStatus::Error;
    case FileStatus::Indexed: break;
  }
  common::log(common::LogLevel::Info, kTarget,
              "indexed " + file.rel_path + " (" + std::to_string(prepared.chunks.size()) + " chunks)");
  TRY_VOID(db.upsert_indexed_file(file.rel_path, kind, prepared.size, prepared.mtime_ms, prepared.digest,
                                  prepared.title, prepared.page_count, prepared.chunks, now_ms));
  // Called for whole texts as well, passing none, and only after the file's own row has been
  // written.
  TRY_VOID(db.set_text_cut(file.rel_path, prepared.text_cut_at));
  if (prepared.text_cut_at) {
    common::log(common::LogLevel::Warn, kTarget,
                file.rel_path + " holds more text than the " + std::to_string(kTextCapBytes / (1024 * 1024)) +
                    " MiB a file may give; only its first " + std::to_string(*prepared.text_cut_at) +
                    " bytes of text are indexed");
  }
  return FileStatus::Indexed;
}

}  // namespace ingest

IndexResult<FileStatus> mark_evicted(IndexDb& db, const ScannedFile& file) {
  // Files are always local here, so there is nothing to ask for; the status records it.
  common::log(common::LogLevel::Info, kTarget, "evicted (content not local): " + file.rel_path);
  // The content was never opened, so the scan's size and time are stored, with no error text.
  TRY_VOID(db.upsert_unextracted_file(file.rel_path, file_kind_name(file.kind),
                                      static_cast<int64_t>(file.size), file.mtime_ms, FileStatus::Evicted,
                                      std::nullopt));
  return FileStatus::Evicted;
}

IndexResult<FileStatus> ingest_one(IndexDb& db, const Config& config, const ScannedFile& file,
                                   const ExtractionTools& tools, int64_t now_ms) {
  // The lambda gives TRY a place to return to: a root that cannot be expanded or opened ends up in
  // `prepared` instead of leaving ingest_one. The root descriptor closes when the lambda ends,
  // which is fine because a Prepared holds no descriptor.
  auto prepared = [&]() -> Result<ingest::Prepared> {
    const std::filesystem::path root = TRY(expand_tilde(config.source.root));
    const common::UniqueFd root_fd = TRY(open_root(root));
    return ingest::prepare(root_fd.get(), root, config, file, tools);
  }();
  if (!prepared.ok()) {
    // The default status is already Error, so store records the root's failure against this file
    // like any extraction failure.
    ingest::Prepared failed;
    failed.size = static_cast<int64_t>(file.size);
    failed.mtime_ms = file.mtime_ms;
    failed.error = prepared.error().display();
    return ingest::store(db, file, failed, now_ms);
  }
  return ingest::store(db, file, *prepared, now_ms);
}

}  // namespace quarry
