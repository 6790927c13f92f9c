/*
 * Checks a column's storage type before reading it, so that SQLite's implicit conversions cannot
 * turn a wrong type into a plausible value. Each typed read compares column_type with what it
 * accepts and otherwise returns the error built by mismatch; the optional and cell reads are made
 * of those.
 */
#include "row_reader.h"

namespace tessel::metrics {
namespace {

std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Error RowReader::mismatch(int col) const {
  // A column beyond the supplied names is shown as "?" rather than read past the span: text in
  // column 2 with two names gives "Invalid column type Text at index: 2, name: ?".
  const std::string_view name = static_cast<size_t>(col) < names_.size() ? names_[static_cast<size_t>(col)] : "?";
  return Error(common::sqlite::Error{SQLITE_MISMATCH, "Invalid column type " +
                                                          std::string(storage_type_name(stmt_.column_type(col))) +
                                                          " at index: " + std::to_string(col) + ", name: " + std::string(name)});
}

Result<int64_t> RowReader::integer(int col) const {
  if (stmt_.column_type(col) != SQLITE_INTEGER) return common::fail(mismatch(col));
  return stmt_.int64(col);
}

Result<double> RowReader::real(int col) const {
  const int type = stmt_.column_type(col);
  if (type == SQLITE_FLOAT) return stmt_.real(col);
  if (type == SQLITE_INTEGER) return static_cast<double>(stmt_.int64(col));
  return common::fail(mismatch(col));
}

Result<std::string> RowReader::text(int col) const {
  if (stmt_.column_type(col) != SQLITE_TEXT) return common::fail(mismatch(col));
  return stmt_.text(col);
}

Result<std::optional<std::string>> RowReader::optional_text(int col) const {
  // Only NULL counts as absent; an integer here still fails in text().
  if (stmt_.is_null(col)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(col)));
}

Result<Cell> RowReader::cell(int first) const {
  Cell cell;
  cell.backend = TRY(text(first));
  cell.model_namespace = TRY(text(first + 1));
  cell.model = TRY(text(first + 2));
  cell.weight_quant = TRY(text(first + 3));
  cell.kv_quant = TRY(text(first + 4));
  cell.ctx_max = TRY(integer(first + 5));
  cell.prompt_id = TRY(integer(first + 6));
  return cell;
}

}  // namespace tessel::metrics
