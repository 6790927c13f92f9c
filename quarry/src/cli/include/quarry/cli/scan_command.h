#pragma once
// `quarry scan`: one indexing pass over the source tree, or with --dry-run a report of what
// a pass would do.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "quarry/cli/cli.h"
#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/index/index_db.h"

namespace quarry::cli {

// The enrichment pass that runs once the files are ingested and embedded (unless --no-enrich
// or [llm] enrich = false). It may tell `note` what it is waiting on while it runs, and answers
// the report's summary when it enriched or failed a document or left some pending, nothing
// when there was nothing to do. Empty: no enrichment in this build, the pass is skipped.
using EnrichPass =
    std::function<Result<std::optional<std::string>>(IndexDb& db, const Config& config, std::ostream& note)>;

// A scan returns soon after its files are searchable: the model gets this long, a request
// still running then is cut, and what is left stays pending for `quarry enrich` or the watcher.
inline constexpr std::chrono::milliseconds kScanEnrichTime{45'000};

// The enrichment pass of this build: enrich_pending without force, limit or pause file, bounded
// by kScanEnrichTime (the time limit a parameter for tests).
EnrichPass scan_enrich_pass(std::chrono::milliseconds time_limit = kScanEnrichTime);

// A pass that cannot build or reach the embedder still completes: it warns once that semantic
// search is off and how to turn it on, records the scan and prints its summary. A pass
// stopped by a full disk prints its summary and fails with what the disk needs.
Result<void> run_scan(const Config& config, const ScanCmd& switches, std::ostream& out,
                      const EnrichPass& enrich = {});

// The progress line drawn on a terminal during a pass: files done of total, rate, time left.
std::string progress_line(uint64_t done, uint64_t total, double seconds);

}  // namespace quarry::cli
