// The machine-readable exports of the best rows.

#include "common/float_format.h"
#include "query_sql.h"
#include "tessel/metrics/export.h"

namespace tessel::metrics {
namespace {

constexpr std::string_view kAllBests =
    "SELECT\n"
    "             id, backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id,\n"
    "             metric, value, unit, direction,\n"
    "             run_id, ts_utc, git_sha, backend_version, hardware_tag,\n"
    "             description, notes, inserted_by\n"
    "         FROM bests\n"
    "         ORDER BY backend, model_namespace, model, weight_quant, kv_quant, metric";

constexpr std::string_view kCsvHeader =
    "backend,model_namespace,model,weight_quant,kv_quant,ctx_max,prompt_id,metric,value,unit,direction,run_id,ts_utc,"
    "git_sha,backend_version,hardware_tag,description,notes,inserted_by\n";
static_assert(kCsvHeader.size() == 179);

void append_field(std::string& line, const std::string& text) {
  line += csv_escape(text);
  line += ',';
}

// An absent field is empty, like an empty text.
void append_optional_field(std::string& line, const std::optional<std::string>& text) {
  if (text) line += csv_escape(*text);
  line += ',';
}

}  // namespace

std::string csv_escape(std::string_view text) {
  // A carriage return is quoted too: RFC 4180 readers end a record at a bare one.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_row(const BestRow& row) {
  std::string line;
  append_field(line, row.cell.backend);
  append_field(line, row.cell.model_namespace);
  append_field(line, row.cell.model);
  append_field(line, row.cell.weight_quant);
  append_field(line, row.cell.kv_quant);
  line += std::to_string(row.cell.ctx_max) + ',';
  line += std::to_string(row.cell.prompt_id) + ',';
  append_field(line, row.metric);
  line += common::format_f64_plain(row.value) + ',';
  append_field(line, row.unit);
  append_field(line, row.direction);
  append_field(line, row.run_id);
  append_field(line, row.ts_utc);
  append_optional_field(line, row.git_sha);
  append_optional_field(line, row.backend_version);
  append_field(line, row.hardware_tag);
  append_optional_field(line, row.description);
  append_optional_field(line, row.notes);
  line += csv_escape(row.inserted_by);
  line += '\n';
  return line;
}

Result<std::vector<BestRow>> all_bests(Connection& conn) {
  auto stmt = TRY(conn.prepare(kAllBests));
  return collect_best_rows(stmt);
}

Result<std::string> export_csv(Connection& conn) {
  std::vector<BestRow> rows = TRY(all_bests(conn));
  sort_best_rows(rows);
  std::string out;
  out.reserve(4096);
  out += kCsvHeader;
  for (const BestRow& row : rows) out += csv_row(row);
  return out;
}

Result<std::string> export_json(Connection& conn) {
  const std::vector<BestRow> rows = TRY(all_bests(conn));
  std::string out;
  out.reserve(128);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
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
    out += '\n';
  }
  return out;
}

}  // namespace tessel::metrics
