#include "quarry/ingest/ingest.h"

#include "common/log.h"
#include "quarry/pace/pause.h"

namespace quarry::ingest {
namespace {

constexpr const char* kTarget = "quarry::ingest";

void warn(std::string message) { common::log(common::LogLevel::Warn, kTarget, std::move(message)); }

}  // namespace

IngestReport ingest(IndexDb& db, const Config& config, ScanPlan plan, int64_t now_ms,
                    const std::optional<std::filesystem::path>& pause_file, const ToolLoaders& loaders) {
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

  for (const auto& rel : plan.to_remove) {
    auto removed = db.remove_file(rel);
    if (!removed.ok()) {
      warn("could not remove " + rel + ": " + removed.error().message());
      ++report.errors;
    } else if (*removed) {
      common::log(common::LogLevel::Info, kTarget, "removed " + rel);
      ++report.removed;
    }
  }

  bool wants_ocr = false, wants_transcriber = false;
  for (const auto& file : plan.to_index) {
    if (file.evicted) continue;
    wants_ocr = wants_ocr || needs_ocr(file.kind);
    wants_transcriber = wants_transcriber || needs_transcriber(file.kind);
  }
  std::unique_ptr<OcrSidecar> sidecar;
  ExtractionTools tools;
  if (wants_ocr) {
    auto ready = [&]() -> Result<std::unique_ptr<OcrSidecar>> {
      auto dir = TRY(config.index_dir());
      return loaders.ensure_sidecar(dir / "bin");
    }();
    if (ready.ok()) {
      sidecar = std::move(*ready);
      tools.sidecar = sidecar.get();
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
      tools.transcriber = std::move(*loaded);
    } else {
      warn("transcriber unavailable: " + loaded.error().display());
    }
  }

  for (size_t i = 0; i < plan.to_index.size(); ++i) {
    if (pause_file && paused(*pause_file)) {
      report.files_to_go = plan.to_index.size() - i;
      break;
    }
    const ScannedFile& file = plan.to_index[i];
    auto outcome = ingest_one(db, config, file, tools, now_ms);
    if (!outcome.ok()) {
      warn("ingest failed for " + file.rel_path + ": " + Error(outcome.error()).display());
      ++report.errors;
      continue;
    }
    switch (*outcome) {
      case FileStatus::Indexed:
        ++report.indexed;
        break;
      case FileStatus::Pending:
        ++report.pending;
        break;
      case FileStatus::Error:
        ++report.errors;
        break;
      case FileStatus::Evicted:
        ++report.evicted;
        break;
    }
  }
  return report;
}

}  // namespace quarry::ingest
