#include "quarry/cli/scan_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/embed/embedder.h"
#include "quarry/ingest/ingest.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/scan.h"

namespace quarry::cli {
namespace {

Result<void> dry_run(const Config& config, std::vector<ScannedFile> files, std::ostream& out) {
  std::map<std::string, FileState> stored;
  // A dry run reads an existing index and never creates one.
  if (auto db_path = expand_tilde(config.index.database_path); db_path.ok()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*db_path, ec))) {
      auto db = TRY(IndexDb::open_read_only(*db_path));
      stored = TRY(db.file_states());
    }
  }
  const ScanPlan plan = scan::plan(std::move(files), stored);
  out << "would index " << plan.to_index.size() << " file(s), remove " << plan.to_remove.size() << ", leave "
      << plan.unchanged << " unchanged\n";
  for (const auto& file : plan.to_index) {
    out << "  + " << text::terminal_safe(file.rel_path) << " [" << file_kind_name(file.kind) << "]";
    if (file.evicted) out << " (evicted stub)";
    out << "\n";
  }
  for (const auto& rel : plan.to_remove) out << "  - " << text::terminal_safe(rel) << "\n";
  return {};
}

}  // namespace

std::string progress_line(uint64_t done, uint64_t total, double seconds) {
  std::string line = "scan: " + std::to_string(done) + " of " + std::to_string(total) + " files";
  if (seconds > 0 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    line += ", " + std::to_string(static_cast<uint64_t>(rate + 0.5)) + " files/s";
    if (done < total) {
      const auto left = static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5);
      line += left >= 60 ? ", about " + std::to_string(left / 60) + " min " + std::to_string(left % 60) + " s left"
                         : ", about " + std::to_string(left) + " s left";
    }
  }
  return line;
}

namespace {

// One line on standard error, redrawn in place while a terminal shows it; nothing otherwise,
// so logs written to a file or a pipe stay as they are. Log lines written meanwhile go above
// it: the line is cleared, the log line written, the line drawn again.
class ProgressLine {
 public:
  ProgressLine() : shown_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {
    if (shown_) sink_.emplace([this](const common::LogEvent& event) { print_log(event); });
  }
  ~ProgressLine() {
    sink_.reset();
    std::lock_guard lock(mutex_);
    if (!line_.empty()) std::fputs("\r\033[K", stderr);
  }
  ingest::Progress callback() {
    if (!shown_) return {};
    return [this](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      if (done < total && now - last_ < std::chrono::milliseconds(200)) return;
      last_ = now;
      line_ = progress_line(done, total, std::chrono::duration<double>(now - start_).count());
      std::fprintf(stderr, "\r\033[K%s", line_.c_str());
      std::fflush(stderr);
    };
  }

 private:
  void print_log(const common::LogEvent& event) {
    // Installing this sink turns the plain standard-error writer off, so its level filter is
    // applied here.
    if (event.level < common::min_log_level()) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "\r\033[K%s\n%s", common::format_log_line(event).c_str(), line_.c_str());
    std::fflush(stderr);
  }

  bool shown_;
  std::chrono::steady_clock::time_point start_, last_{};
  std::mutex mutex_;
  std::string line_;  // as last drawn
  std::optional<common::ScopedLogSink> sink_;
};

std::string semantic_search_off(const Error& why) {
  return "semantic search is off: " + why.display() +
         ". Keyword search works; the chunks get their vectors on the next scan that reaches an embedder. To turn "
         "semantic search on, make the model reachable, or set [embeddings] provider in config.toml (`quarry "
         "config path`) to \"embedded\" (a local model, downloaded once), \"openai-compatible\" (an embeddings "
         "server at base_url) or \"debug-hash\" (for tests only).";
}

}  // namespace

Result<void> run_scan(const Config& config, const ScanCmd& switches, std::ostream& out,
                      const EnrichPass& enrich) {
  const std::filesystem::path root = TRY(expand_tilde(config.source.root));
  auto files = TRY(scan_tree(root, config));
  if (switches.dry_run) return dry_run(config, std::move(files), out);

  auto db = TRY(IndexDb::open(TRY(expand_tilde(config.index.database_path))));
  ScanPlan plan = scan::plan(std::move(files), TRY(db.file_states()));
  if (switches.force_removals) {
    for (auto& rel : plan.held_back) plan.to_remove.push_back(std::move(rel));
    plan.held_back.clear();
    std::sort(plan.to_remove.begin(), plan.to_remove.end());
  }
  IngestReport report;
  {
    ProgressLine progress;
    report = ingest::ingest(db, config, std::move(plan), now_unix_ms(), std::nullopt, default_tool_loaders(),
                            progress.callback());
  }
  if (report.halted) {
    // Nothing more is written to a full disk; what was stored stays, and the next scan goes on.
    out << report.summary() << "\n";
    return common::fail(Error(*report.halted));
  }
  report.orphans_pruned = TRY(db.prune_orphan_embeddings());

  // Vectors first: the files are searchable in full before the model is asked anything.
  std::unique_ptr<Embedder> embedder;
  if (!switches.no_embed) {
    auto embedded = [&]() -> Result<uint64_t> {
      const std::filesystem::path index_dir = TRY(config.index_dir());
      embedder = TRY(make_embedder(config, index_dir / "models"));
      return embed_missing(db, *embedder);
    }();
    if (embedded.ok()) report.chunks_embedded = *embedded;
    else common::log(common::LogLevel::Warn, "quarry::cli", semantic_search_off(embedded.error()));
  }
  TRY_VOID(db.set_last_scan_ms(now_unix_ms()));
  if (!switches.no_enrich && config.llm.enrich && enrich) {
    // What the pass waits on is said on standard error, beside the progress line.
    auto enriched = enrich(db, config, std::cerr);
    if (!enriched.ok()) {
      common::log(common::LogLevel::Warn, "quarry::cli",
                  "enrichment pass skipped: " + enriched.error().display());
    } else if (*enriched) {
      out << "enrichment: " << **enriched << "\n";
      // The summaries are chunks too.
      if (embedder) {
        auto embedded = embed_missing(db, *embedder);
        if (embedded.ok()) report.chunks_embedded += *embedded;
        else common::log(common::LogLevel::Warn, "quarry::cli", semantic_search_off(embedded.error()));
      }
    }
  }
  out << report.summary() << "\n";
  return {};
}

}  // namespace quarry::cli
