#pragma once
// Exports of the whole `bests` view, the champion row of every cell and metric: CSV, a JSON
// array, JSON lines, and the markdown champions page. Each reads the rows with one
// statement, builds the complete text in memory and returns it; none writes a file.

#include <string>
#include <string_view>
#include <vector>

#include "tessel/metrics/query.h"
#include "tessel/metrics/scope.h"

namespace tessel::metrics {

// One CSV record of a best row: its 19 columns and a line feed.
std::string csv_row(const BestRow& row);

// Every best row, ordered by backend, model_namespace, model, weight_quant, kv_quant, metric.
Result<std::vector<BestRow>> all_bests(Connection& conn);

// A header line and one line per best row in the six-key sort order: 19 comma-separated
// columns (the observation id is not exported), line feeds only, absent optionals empty,
// values in plain decimal (inf and -inf for infinities).
Result<std::string> export_csv(Connection& conn);

// "[" + the rows' JSON forms joined by "," + "]", in the order of all_bests.
Result<std::string> export_json(Connection& conn);

// One JSON form per line, each ending in a line feed; no rows give the empty text.
Result<std::string> export_jsonl(Connection& conn);

// One CSV field: quoted, with inner quotes doubled, when the text holds a comma, a double
// quote, a line feed or a carriage return; otherwise (the empty text included) as it is.
std::string csv_escape(std::string_view text);

// The champions page: a fixed preamble, one table per model (those of the scope file, in
// its order, or every model of the rows), the decode-speed summary with tessel's gap, and
// the provenance block with the export time.
// With no scope file every (model_namespace, model) of the rows gets a table.
Result<std::string> export_markdown(Connection& conn, const ScopeFile* scope);

// The page of export_markdown over rows already read (in the order of all_bests), exported
// at the given time.
std::string render_champions_page(const std::vector<BestRow>& rows, const ScopeFile* scope, std::string_view exported_at);

}  // namespace tessel::metrics
