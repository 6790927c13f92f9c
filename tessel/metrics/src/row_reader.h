#pragma once
// Typed reads of result columns. A column holding another storage type than the field
// takes fails with the database's column-type error, naming the column, and so fails the
// query that read it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "tessel/metrics/error.h"
#include "tessel/metrics/query.h"

namespace tessel::metrics {

class RowReader {
 public:
  // `names` are the statement's column names by position, for the error text.
  RowReader(const common::sqlite::Statement& stmt, std::span<const std::string_view> names)
      : stmt_(stmt), names_(names) {}

  Result<int64_t> integer(int col) const;
  // A real, or an integer widened to one.
  Result<double> real(int col) const;
  Result<std::string> text(int col) const;
  // NULL reads as absent.
  Result<std::optional<std::string>> optional_text(int col) const;
  // The seven cell columns from `first` on, in Cell order.
  Result<Cell> cell(int first) const;

 private:
  Error mismatch(int col) const;

  const common::sqlite::Statement& stmt_;
  std::span<const std::string_view> names_;
};

}  // namespace tessel::metrics
