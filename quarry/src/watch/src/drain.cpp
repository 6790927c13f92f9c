// One watch pass: capped cycles of scan, ingest and embed and, once no files are left, a
// bounded enrichment batch that gives way to new changes.

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "quarry/embed/embedder.h"
#include "quarry/enrich/enrich.h"
#include "quarry/pace/pause.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/scan.h"
#include "quarry/watch/watch.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kTarget = "quarry::watch";
constexpr milliseconds kBetweenCycles{250};
constexpr milliseconds kPausePoll{5000};
constexpr uint32_t kEnrichBatch = 16;
constexpr milliseconds kEnrichBudget{120'000};

struct CycleResult {
  bool more = false;  // another cycle now
  std::optional<std::chrono::steady_clock::time_point> enrich_again;
};

// The enrichment batch at the end of a pass. Returns whether the pass must wait out the pause
// file and when enrichment wants to go on.
Result<CycleResult> enrich_batch(IndexDb& db, const Config& config, const PassHooks& hooks,
                                 const std::optional<fs::path>& pause, IngestReport& report) {
  CycleResult result;
  EnrichTools tools{hooks.loaders, hooks.llm_limits, hooks.enrich_bounds, hooks.backoff, {}};
  auto enriched = enrich_pending(db, config, false, kNoEnrichLimit, pause, tools);
  if (!enriched.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "enrichment pass skipped: " + enriched.error().display());
    return result;
  }
  if (enriched->enriched + enriched->failed > 0)
    common::log(common::LogLevel::Info, kTarget, "enrichment: " + enriched->summary());
  // Enrichment adds summary chunks, which want vectors too.
  if (enriched->enriched > 0) report.chunks_embedded += TRY(embed_all_missing(db, config));
  result.more = enriched->yielded;
  if (enriched->stop == EnrichStop::Bounded) result.enrich_again = std::chrono::steady_clock::now();
  else if (hooks.backoff != nullptr && enriched->left + enriched->deferred > 0) result.enrich_again = hooks.backoff->next_due();
  return result;
}

// One cycle.
Result<CycleResult> run_cycle(const Config& config, const PassHooks& hooks, const std::optional<fs::path>& pause) {
  const fs::path root = TRY(expand_tilde(config.source.root));
  auto files = TRY(scan_tree(root, config));
  IndexDb db = TRY(IndexDb::open(TRY(expand_tilde(config.index.database_path))));
  ScanPlan plan = scan::plan(std::move(files), TRY(db.file_states()));
  // The plan lists the newest files first, so a capped cycle takes the newest.
  const uint64_t total = plan.to_index.size();
  const uint32_t cap = config.watch.max_files_per_pass;
  const bool cut = cap != 0 && total > cap;
  if (cut) plan.to_index.resize(cap);
  const uint64_t taken = plan.to_index.size();
  const bool removals = !plan.to_remove.empty();

  IngestReport report = ingest::ingest(db, config, std::move(plan), now_unix_ms(), pause, *hooks.loaders);
  report.orphans_pruned = TRY(db.prune_orphan_embeddings());
  TRY_VOID(db.set_index_backlog(total - taken + report.files_to_go));
  report.chunks_embedded = TRY(embed_all_missing(db, config));
  CycleResult result;
  result.more = report.files_to_go != 0 || (cut && report.indexed + report.removed > 0);
  // The files of this cycle are searchable now; they are recorded before the model is asked.
  TRY_VOID(db.set_last_scan_ms(now_unix_ms()));
  if (taken > 0 || removals) common::log(common::LogLevel::Info, kTarget, report.summary());
  if (!result.more && config.llm.enrich) result = TRY(enrich_batch(db, config, hooks, pause, report));
  return result;
}

// Returns once the pause is over, or earlier when the wait says what to do instead.
AfterPauseWait wait_out_pause(const fs::path& pause, const PassHooks& hooks) {
  for (;;) {
    const milliseconds left = pause_time_left(pause, fs::file_time_type::clock::now());
    if (left.count() == 0) return AfterPauseWait::NextCycle;
    if (!hooks.wait_paused) {
      std::this_thread::sleep_for(std::min(left, kPausePoll));
      continue;
    }
    if (const auto after = hooks.wait_paused(left); after != AfterPauseWait::KeepWaiting) return after;
  }
}

}  // namespace

EnrichBounds default_watch_enrich_bounds() {
  EnrichBounds bounds;
  bounds.batch = kEnrichBatch;
  bounds.budget = kEnrichBudget;
  return bounds;
}

PassOutcome drain(const Config& config, const PassHooks& hooks) {
  const std::optional<fs::path> pause = pause_path(config);
  for (;;) {
    auto cycle = run_cycle(config, hooks, pause);
    if (!cycle.ok()) {
      common::log(common::LogLevel::Error, kTarget, "pass failed: " + cycle.error().display());
      return {};
    }
    if (!cycle->more) return PassOutcome{cycle->enrich_again};
    // While the app's model is busy a rescan would only count the same files again: the pass
    // waits for the pause to end, or for a change that it should look at meanwhile.
    if (pause && paused(*pause)) {
      if (wait_out_pause(*pause, hooks) == AfterPauseWait::EndPass) return {};
    } else {
      std::this_thread::sleep_for(kBetweenCycles);
    }
  }
}

Result<uint64_t> embed_all_missing(IndexDb& db, const Config& config) {
  if (TRY(db.missing_embeddings()).empty()) return uint64_t{0};
  auto embedder = TRY(make_embedder(config, TRY(config.index_dir()) / "models"));
  return embed_missing(db, *embedder);
}

}  // namespace quarry
