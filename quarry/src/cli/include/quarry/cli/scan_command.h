#pragma once
// `quarry scan`: one indexing pass over the source tree, or with --dry-run a report of what
// a pass would do.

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
// or [llm] enrich = false). It answers the report's summary when it enriched or failed at
// least one document, nothing when there was nothing to do. Empty: no enrichment in this build, the pass is skipped.
using EnrichPass = std::function<Result<std::optional<std::string>>(IndexDb& db, const Config& config)>;

// The enrichment pass of this build: enrich_pending without force, limit or pause file.
EnrichPass scan_enrich_pass();

// A pass that cannot build or reach the embedder still completes: it warns once that semantic
// search is off and how to turn it on, records the scan and prints its summary. A pass
// stopped by a full disk prints its summary and fails with what the disk needs.
Result<void> run_scan(const Config& config, const ScanCmd& switches, std::ostream& out,
                      const EnrichPass& enrich = {});

// The progress line drawn on a terminal during a pass: files done of total, rate, time left.
std::string progress_line(uint64_t done, uint64_t total, double seconds);

}  // namespace quarry::cli
