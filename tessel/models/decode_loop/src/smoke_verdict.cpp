/*
 * Renders a verdict as text: the kind selects which fields are shown, string fields are quoted,
 * and one shared formatter lays them out either on a single line or one per line.
 */
#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::models {
namespace {

// Only double quotes and backslashes are escaped, so a\b becomes "a\\b", while a newline passes
// through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string record(const char* name, const std::vector<std::pair<const char*, std::string>>& fields, bool pretty) {
  std::string out = name;
  if (fields.empty()) return out;
  out += pretty ? " {\n" : " { ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (pretty) {
      // In the pretty form the last field also ends with a comma, unlike the single-line form,
      // which puts commas only between fields.
      out += "    " + std::string(fields[i].first) + ": " + fields[i].second + ",\n";
    } else {
      if (i > 0) out += ", ";
      out += std::string(fields[i].first) + ": " + fields[i].second;
    }
  }
  return out + (pretty ? "}" : " }");
}

}  // namespace

std::string SmokeVerdict::debug(bool pretty) const {
  switch (kind) {
    case Kind::Ok:
      return "Ok";
    case Kind::BrokenPunctLoop:
      return record("BrokenPunctLoop",
                    {{"dominant_piece", quoted(dominant_piece)}, {"distinct_ids", std::to_string(distinct_ids)}},
                    pretty);
    case Kind::BrokenNan:
      return record("BrokenNan", {{"at_step", std::to_string(at_step)}}, pretty);
    case Kind::Inconclusive:
      return record("Inconclusive", {{"reason", quoted(reason)}}, pretty);
  }
  return "Ok";
}

}  // namespace tessel::models
