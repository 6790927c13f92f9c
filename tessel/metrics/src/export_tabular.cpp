// The machine-readable exports of the best rows.

#include "common/float_format.h"
#include "query_sql.h"
#include "tessel/metrics/export.h"

namespace tessel::metrics {
namespace {

// The id column is read with each row but is not exported to CSV; the other nineteen columns are.
constexpr std::string_view kAllBests =
    "SELECT\n"
    "             id, backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id,\n"
    "             metric, value, unit, direction,\n"
    "             run_id, ts_utc, git_sha, backend_version, hardware_tag,\n"
    "             description, notes, inserted_by\n"
    "         FROM bests\n"
    "         ORDER BY backend, model_namespace, model, weight_quant, kv_quant, metric";

// The names here must stay in the order in which append_csv_row writes its fields, since nothing
// links the two but position. A new column needs a change in both places.
constexpr std::string_view kCsvHeader =
    "backend,model_namespace,model,weight_quant,kv_quant,ctx_max,prompt_id,metric,value,unit,direction,run_id,ts_utc,"
    "git_sha,backend_version,hardware_tag,description,notes,inserted_by\n";
// Stops the build when the header text changes by length, which is a reminder to look at
// append_csv_row and at whoever reads the columns.
static_assert(kCsvHeader.size() == 179);

// Appends one field as csv_escape writes it, and its separator.
void append_field(std::string& out, std::string_view text, char separator = ',') {
  // A carriage return is quoted too: RFC 4180 readers end a record at a bare one.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    // Plain text goes out unquoted, so an empty field is just its separator.
    out += text;
  } else {
    out += '"';
    for (char c : text) {
      // A quote inside a quoted field is written twice, so a"b becomes "a""b" with its outer
      // quotes.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += separator;
}

// An absent field is empty, like an empty text.
void append_optional_field(std::string& out, const std::optional<std::string>& text) {
  // An absent value and a present empty string therefore look the same in the CSV, and a reader
  // cannot tell them apart.
  append_field(out, text ? std::string_view(*text) : std::string_view());
}

void append_csv_row(std::string& out, const BestRow& row) {
  append_field(out, row.cell.backend);
  append_field(out, row.cell.model_namespace);
  append_field(out, row.cell.model);
  append_field(out, row.cell.weight_quant);
  append_field(out, row.cell.kv_quant);
  append_field(out, std::to_string(row.cell.ctx_max));
  append_field(out, std::to_string(row.cell.prompt_id));
  append_field(out, row.metric);
  // The number takes the same path as text, so it would be quoted too if its digits ever held a
  // comma.
  append_field(out, common::format_f64_plain(row.value));
  append_field(out, row.unit);
  append_field(out, row.direction);
  append_field(out, row.run_id);
  append_field(out, row.ts_utc);
  append_optional_field(out, row.git_sha);
  append_optional_field(out, row.backend_version);
  append_field(out, row.hardware_tag);
  append_optional_field(out, row.description);
  append_optional_field(out, row.notes);
  // The last field takes the newline as its separator, which ends the record without a trailing
  // comma.
  append_field(out, row.inserted_by, '\n');
}

}  // namespace

std::string csv_escape(std::string_view text) {
  std::string out;
  append_field(out, text);
  // append_field adds exactly one separator even for empty text, so there is a character to remove
  // and the string is never empty here.
  out.pop_back();
  return out;
}

std::string csv_row(const BestRow& row) {
  std::string line;
  append_csv_row(line, row);
  return line;
}

Result<std::vector<BestRow>> all_bests(Connection& conn) {
  auto stmt = TRY(conn.prepare(kAllBests));
  return collect_best_rows(stmt);
}

Result<std::string> export_csv(Connection& conn) {
  std::vector<BestRow> rows = TRY(all_bests(conn));
  // The CSV is put in the order of sort_best_rows, while the two JSON exports keep the order of
  // the query.
  sort_best_rows(rows);
  std::string out;
  out.reserve(4096);
  out += kCsvHeader;
  for (const BestRow& row : rows) append_csv_row(out, row);
  return out;
}

Result<std::string> export_json(Connection& conn) {
  const std::vector<BestRow> rows = TRY(all_bests(conn));
  std::string out;
  out.reserve(128);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    // The comma goes before every element but the first, so no rows give "[]" and there is no
    // trailing comma.
    if (i > 0) out += ',';
    append_json(out, rows[i]);
  }
  out += ']';
  return out;
}

Result<std::string> export_jsonl(Connection& conn) {
  const std::vector<BestRow> rows = TRY(all_bests(conn));
  std::string out;
  out.reserve(4096);
  for (const BestRow& row : rows) {
    append_json(out, row);
    // Each record ends with a newline, the last one too; no rows give an empty string.
    out += '\n';
  }
  return out;
}

}  // namespace tessel::metrics
