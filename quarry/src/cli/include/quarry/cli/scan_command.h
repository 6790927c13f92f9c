#pragma once
// `quarry scan`: one indexing pass over the source tree, or with --dry-run a report of what
// a pass would do.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "quarry/cli/cli.h"
#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/index/index_db.h"

namespace quarry::cli {

// The enrichment pass that runs between ingesting and embedding. It answers the report's
// summary when it enriched or failed at least one document, nothing when there was nothing
// to do. Empty: no enrichment in this build, the pass is skipped.
using EnrichPass = std::function<Result<std::optional<std::string>>(IndexDb& db, const Config& config)>;

Result<void> run_scan(const Config& config, const ScanCmd& switches, std::ostream& out,
                      const EnrichPass& enrich = {});

}  // namespace quarry::cli
