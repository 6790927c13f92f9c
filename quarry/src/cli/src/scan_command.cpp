#include "quarry/cli/scan_command.h"

#include <algorithm>

#include "common/log.h"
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
    out << "  + " << file.rel_path << " [" << file_kind_name(file.kind) << "]";
    if (file.evicted) out << " (evicted stub)";
    out << "\n";
  }
  for (const auto& rel : plan.to_remove) out << "  - " << rel << "\n";
  return {};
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
  IngestReport report = ingest::ingest(db, config, std::move(plan), now_unix_ms(), std::nullopt);
  report.orphans_pruned = TRY(db.prune_orphan_embeddings());

  if (!switches.no_enrich && enrich) {
    auto enriched = enrich(db, config);
    if (!enriched.ok()) {
      common::log(common::LogLevel::Warn, "quarry::cli",
                  "enrichment pass skipped: " + enriched.error().display());
    } else if (*enriched) {
      out << "enrichment: " << **enriched << "\n";
    }
  }
  if (!switches.no_embed) {
    const std::filesystem::path index_dir = TRY(config.index_dir());
    auto embedder = TRY(make_embedder(config, index_dir / "models"));
    report.chunks_embedded = TRY(embed_missing(db, *embedder));
  }
  TRY_VOID(db.set_last_scan_ms(now_unix_ms()));
  out << report.summary() << "\n";
  return {};
}

}  // namespace quarry::cli
