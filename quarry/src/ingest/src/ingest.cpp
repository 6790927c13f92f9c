#include "quarry/ingest/ingest.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "quarry/core/parallel_for.h"
#include "quarry/extract/readers.h"
#include "quarry/pace/pause.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/open_below.h"
#include "prepare.h"

namespace quarry::ingest {

namespace {

// Files named in the closing line of each kind of extraction failure.
constexpr uint64_t kNamedFailures = 3;

constexpr const char* kTarget = "quarry::ingest";

// Files are read a window at a time on the pool while the window before is written; the
// writes go in batches committed at least this often, so a kill loses little work.
constexpr size_t kWindowPerThread = 16;
constexpr auto kCommitEvery = std::chrono::seconds(1);
constexpr size_t kCommitFiles = 2000;

void warn(std::string message) { common::log(common::LogLevel::Warn, kTarget, std::move(message)); }

size_t extraction_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8); }

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; }

// What the files not yet stored may take in the index: their text (capped as the readers cap
// it), chunk copies and the full-text index; a rough three times the text, plus room for the
// write-ahead log.
uint64_t space_needed(const std::vector<ScannedFile>& files, size_t from) {
  uint64_t bytes = 16'000'000;
  for (size_t i = from; i < files.size(); ++i) bytes += 3 * std::min<uint64_t>(files[i].size, kTextCapBytes);
  return bytes;
}

std::string disk_full_message(const IndexDb& db, const std::vector<ScannedFile>& files, size_t from) {
  std::string free_text = "unknown";
  struct statvfs fs {};
  if (::statvfs(db.path().parent_path().c_str(), &fs) == 0)
    free_text = megabytes(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
  return "scan stopped: the disk holding the index " + db.path().string() + " is full (" + free_text +
         " free); about " + megabytes(space_needed(files, from)) + " more is needed for the " +
         std::to_string(files.size() - from) + " file(s) left — free some space and run the scan again";
}

struct Tools {
  std::unique_ptr<OcrSidecar> sidecar;
  ExtractionTools tools;
};

Tools prepare_tools(const Config& config, const ScanPlan& plan, const ToolLoaders& loaders) {
  Tools out;
  bool wants_ocr = false, wants_transcriber = false;
  for (const auto& file : plan.to_index) {
    if (file.evicted) continue;
    wants_ocr = wants_ocr || needs_ocr(file.kind);
    wants_transcriber = wants_transcriber || needs_transcriber(file.kind);
  }
  if (wants_ocr) {
    auto ready = [&]() -> Result<std::unique_ptr<OcrSidecar>> {
      auto dir = TRY(config.index_dir());
      return loaders.ensure_sidecar(dir / "bin");
    }();
    if (ready.ok()) {
      out.sidecar = std::move(*ready);
      out.tools.sidecar = out.sidecar.get();
    } else {
      warn("OCR sidecar unavailable: " + ready.error().display());
    }
  }
  if (wants_transcriber && config.transcription.enabled) {
    auto loaded = [&]() -> Result<std::shared_ptr<MediaTranscriber>> {
      auto dir = TRY(config.index_dir());
      return loaders.load_transcriber(config, dir / "models");
    }();
    if (loaded.ok()) {
      out.tools.transcriber = std::move(*loaded);
    } else {
      out.tools.transcriber_failure = loaded.error().display();
      warn("transcriber unavailable: " + out.tools.transcriber_failure);
    }
  }
  return out;
}

void remove_files(IndexDb& db, const std::vector<std::string>& paths, IngestReport& report) {
  if (paths.empty()) return;
  const bool batched = db.begin_batch().ok();
  for (const auto& rel : paths) {
    auto removed = db.remove_file(rel);
    if (!removed.ok()) {
      warn("could not remove " + rel + ": " + removed.error().message());
      ++report.errors;
    } else if (*removed) {
      common::log(common::LogLevel::Info, kTarget, "removed " + rel);
      ++report.removed;
    }
  }
  if (batched) {
    if (auto committed = db.commit_batch(); !committed.ok()) {
      warn("could not remove " + std::to_string(report.removed) + " file(s): " + committed.error().message());
      report.errors += report.removed;
      report.removed = 0;
    }
  }
}

// The outcome counts of the files written in the open batch, taken back when it is lost.
struct BatchCounts {
  IngestReport counts;
  size_t files = 0;
  std::chrono::steady_clock::time_point began;
};

void count(IngestReport& report, FileStatus status) {
  switch (status) {
    case FileStatus::Indexed: ++report.indexed; break;
    case FileStatus::Pending: ++report.pending; break;
    case FileStatus::Error: ++report.errors; break;
    case FileStatus::Evicted: ++report.evicted; break;
  }
}

}  // namespace

IngestReport ingest(IndexDb& db, const Config& config, ScanPlan plan, int64_t now_ms,
                    const std::optional<std::filesystem::path>& pause_file, const ToolLoaders& loaders,
                    const Progress& progress) {
  IngestReport report;
  report.unchanged = plan.unchanged;
  report.refused_removals = plan.held_back.size();
  if (!plan.held_back.empty()) {
    common::log(
        common::LogLevel::Error, kTarget,
        "refusing to remove " + std::to_string(plan.held_back.size()) +
            " file(s) the scan no longer sees — this usually means the scan failed to read the source "
            "(permissions, unmounted volume), not that the files were deleted. Check `quarry doctor`; if "
            "the deletion is real, run `quarry scan --force-removals`.");
  }
  if (auto recorded = db.set_held_back_removals(plan.held_back.size()); !recorded.ok())
    warn("could not record the held-back removals: " + recorded.error().message());
  remove_files(db, plan.to_remove, report);

  const auto& files = plan.to_index;
  if (files.empty()) return report;
  // While paused nothing is read: neither the tools nor the first window of files are prepared.
  if (pause_file && paused(*pause_file)) {
    report.files_to_go = files.size();
    return report;
  }
  Tools tools = prepare_tools(config, plan, loaders);
  // The transcriber is not known to take several files at once; the OCR helper runs one
  // process a request and takes any number.
  std::mutex tool_lock;

  auto root = expand_tilde(config.source.root);
  auto root_fd = root.ok() ? open_root(*root) : Result<common::UniqueFd>(common::fail(root.error()));
  const std::string root_failure = root_fd.ok() ? "" : root_fd.error().display();

  ParallelFor pool(extraction_threads());
  const size_t window = pool.size() * kWindowPerThread;
  auto prepare_window = [&](size_t begin) {
    const size_t end = std::min(files.size(), begin + window);
    std::vector<Prepared> out(end - begin);
    pool.run(out.size(), [&](size_t i) {
      const ScannedFile& file = files[begin + i];
      if (!root_fd.ok()) {
        out[i].size = static_cast<int64_t>(file.size);
        out[i].mtime_ms = file.mtime_ms;
        out[i].error = root_failure;
        return;
      }
      if (needs_transcriber(file.kind)) {
        std::lock_guard lock(tool_lock);
        out[i] = prepare(root_fd->get(), *root, config, file, tools.tools);
      } else {
        out[i] = prepare(root_fd->get(), *root, config, file, tools.tools);
      }
    });
    return out;
  };

  // Extraction failures by message, for the closing line: how many, and the first few files in
  // path order (files finish on the pool in any order, and the line should not change with it).
  struct Failures {
    uint64_t count = 0;
    std::set<std::string> first;
  };
  std::map<std::string, Failures> failures;
  BatchCounts batch;
  auto commit = [&]() -> IndexResult<void> {
    if (!db.in_batch()) return {};
    auto committed = db.commit_batch();
    if (committed.ok()) batch = BatchCounts();
    return committed;
  };
  // A batch that SQLite rolled back on its own (after an I/O failure) lost its files: they are
  // counted again as errors and are planned again by the next pass.
  auto lost_batch = [&]() {
    report.indexed -= batch.counts.indexed;
    report.pending -= batch.counts.pending;
    report.evicted -= batch.counts.evicted;
    report.errors += batch.counts.indexed + batch.counts.pending + batch.counts.evicted;
    if (batch.files != 0)
      warn(std::to_string(batch.files) + " file(s) were not kept by the index and will be indexed again next time");
    batch = BatchCounts();
  };

  std::future<std::vector<Prepared>> next = std::async(std::launch::async, prepare_window, size_t{0});
  for (size_t begin = 0; begin < files.size(); begin += window) {
    std::vector<Prepared> prepared = next.get();
    const size_t end = begin + prepared.size();
    const bool pause_now = pause_file && paused(*pause_file);
    if (!pause_now && end < files.size()) next = std::async(std::launch::async, prepare_window, end);
    for (size_t i = begin; i < end; ++i) {
      if (pause_file && (pause_now || paused(*pause_file))) {
        report.files_to_go = files.size() - i;
        break;
      }
      if (!db.in_batch()) {
        if (auto begun = db.begin_batch(); begun.ok()) batch.began = std::chrono::steady_clock::now();
      }
      const ScannedFile& file = files[i];
      const Prepared& outcome = prepared[i - begin];
      auto stored = store(db, file, outcome, now_ms);
      if (!stored.ok()) {
        if (stored.error().disk_full()) {
          // Whatever the batch holds is kept if it still can be; the rest waits for space.
          if (db.in_batch() && !commit().ok()) lost_batch();
          report.halted = disk_full_message(db, files, i);
          common::log(common::LogLevel::Error, kTarget, *report.halted);
          break;
        }
        warn("ingest failed for " + file.rel_path + ": " + Error(stored.error()).display());
        ++report.errors;
        if (!db.in_batch()) lost_batch();
        continue;
      }
      count(report, *stored);
      count(batch.counts, *stored);
      ++batch.files;
      if (*stored == FileStatus::Indexed && outcome.text_cut_at) ++report.text_cut;
      if (*stored == FileStatus::Error) {
        Failures& same = failures[outcome.error.value_or("")];
        ++same.count;
        same.first.insert(file.rel_path);
        if (same.first.size() > kNamedFailures) same.first.erase(std::prev(same.first.end()));
      }
      if (batch.files >= kCommitFiles || std::chrono::steady_clock::now() - batch.began >= kCommitEvery) {
        if (auto committed = commit(); !committed.ok()) {
          lost_batch();
          if (committed.error().disk_full()) {
            report.halted = disk_full_message(db, files, i + 1);
            common::log(common::LogLevel::Error, kTarget, *report.halted);
            break;
          }
          warn("could not save the last files: " + committed.error().message());
        }
      }
    }
    if (progress) progress(std::min(end, files.size() - report.files_to_go), files.size());
    if (report.files_to_go != 0 || report.halted) break;
  }
  if (next.valid()) next.wait();
  if (auto committed = commit(); !committed.ok()) {
    const size_t lost = batch.files;
    lost_batch();
    if (!committed.error().disk_full()) warn("could not save the last files: " + committed.error().message());
    else if (!report.halted) report.halted = disk_full_message(db, files, files.size() - lost);
  }
  for (const auto& [message, same] : failures) {
    std::string names;
    for (const auto& rel : same.first) names += (names.empty() ? "" : ", ") + rel;
    if (same.count > same.first.size()) names += " and " + std::to_string(same.count - same.first.size()) + " more";
    warn(std::to_string(same.count) + " file(s) could not be extracted: " + message + " — " + names);
  }
  return report;
}

}  // namespace quarry::ingest
