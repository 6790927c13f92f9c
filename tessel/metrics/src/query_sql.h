#pragma once
// Pieces of statement text and binding shared by the read queries.

#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "tessel/metrics/query.h"

namespace tessel::metrics {

// The seven cell columns bound as ?1 to ?7 in Cell order.
inline constexpr std::string_view kCellCondition =
    "backend = ?1 AND model_namespace = ?2 AND model = ?3 AND weight_quant = ?4 AND kv_quant = ?5 AND "
    "ctx_max = ?6 AND prompt_id = ?7";

// Best first whatever the row's direction.
inline constexpr std::string_view kBestFirst = "CASE direction WHEN 'higher_better' THEN -value ELSE value END ASC";

inline std::string select_best_rows() { return "SELECT " + std::string(kBestRowColumns) + " FROM bests"; }

inline Result<void> bind_cell(common::sqlite::Statement& stmt, const Cell& cell) {
  TRY_VOID(stmt.bind(1, cell.backend));
  TRY_VOID(stmt.bind(2, cell.model_namespace));
  TRY_VOID(stmt.bind(3, cell.model));
  TRY_VOID(stmt.bind(4, cell.weight_quant));
  TRY_VOID(stmt.bind(5, cell.kv_quant));
  TRY_VOID(stmt.bind(6, cell.ctx_max));
  TRY_VOID(stmt.bind(7, cell.prompt_id));
  return {};
}

// Every row of the statement converted with row_to_best.
inline Result<std::vector<BestRow>> collect_best_rows(common::sqlite::Statement& stmt) {
  std::vector<BestRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(row_to_best(stmt)));
  return rows;
}

}  // namespace tessel::metrics
