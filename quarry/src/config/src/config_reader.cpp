// Strict reading of config.toml into the record: unknown sections and keys, values of the
// wrong kind and integers out of range are refused with a positioned report naming the key.

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quarry/config/config.h"

namespace quarry::config {
namespace {

// A refusal found while reading the parsed document, with the place it points at.
struct Refusal {
  // Lines and columns count from 1; positioned_report turns them into the quoted line and its
  // marker.
  toml::source_region where;
  std::string message;
};

// One name gives `a`, two give `a` or `b`, three or more give one of `a`, `b`, `c`.
std::string backquoted_list(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

// How a found value is described in "invalid type" messages.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<int64_t>()) + "`";
    case toml::node_type::floating_point: {
      std::ostringstream s;
      // A stream prints 1.5 as 1.5, where std::to_string would give 1.500000.
      s << *node.value<double>();
      return "floating point `" + s.str() + "`";
    }
    case toml::node_type::string: return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// Reads one section's table into fields of the record. A key that is absent leaves its field
// alone, which is how defaults survive a partial section. Bad values are appended to the caller's
// list and leave the field unchanged, so reading goes on. The reader keeps a reference to the
// table and views of the names, so it must not outlive them.
class SectionReader {
 public:
  SectionReader(std::string_view section, const toml::table& table, std::vector<std::string_view> keys)
      : section_(section), table_(table), keys_(std::move(keys)) {}

  // Refuses keys that the section does not have.
  void check_keys(std::vector<Refusal>& out) const {
    // A toml::table iterates in key order, not file order, so of several unknown keys the
    // alphabetically first is recorded first.
    for (auto&& [key, value] : table_) {
      bool known = false;
      for (auto k : keys_) known = known || key.str() == k;
      if (!known) {
        out.push_back({key.source(), "unknown field `" + std::string(key.str()) + "`, expected " + backquoted_list(keys_)});
      }
    }
  }

  void text(std::string_view key, std::string& field, std::vector<Refusal>& out) const {
    if (const auto* node = table_.get(key)) {
      // value_exact accepts only the TOML type asked for, whereas value may convert between types.
      if (auto v = node->value_exact<std::string>()) field = *v;
      else out.push_back(wrong(key, *node, "a string"));
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& field, std::vector<Refusal>& out) const {
    if (const auto* node = table_.get(key)) {
      // An empty string still sets the optional: `api_key = ""` gives a present, empty value, not
      // an absent one.
      if (auto v = node->value_exact<std::string>()) field = *v;
      else out.push_back(wrong(key, *node, "a string"));
    }
  }

  void boolean(std::string_view key, bool& field, std::vector<Refusal>& out) const {
    if (const auto* node = table_.get(key)) {
      // The exact read is what refuses `enrich = 0` instead of taking it as false.
      if (auto v = node->value_exact<bool>()) field = *v;
      else out.push_back(wrong(key, *node, "a boolean"));
    }
  }

  template <class U>
  void unsigned_int(std::string_view key, U& field, std::vector<Refusal>& out) const {
    const auto* node = table_.get(key);
    if (node == nullptr) return;
    // Fields are either four or eight bytes wide, and the width alone picks the name shown in
    // messages.
    const char* type_name = sizeof(U) == 4 ? "u32" : "u64";
    // TOML integers arrive as signed 64-bit values, so even a u64 field can be given at most
    // 9223372036854775807. A float such as 1.5 is not rounded but refused as the wrong type.
    auto v = node->value_exact<int64_t>();
    if (!v) {
      out.push_back(wrong(key, *node, type_name));
      return;
    }
    // The sign is tested before the cast, because -1 would become 18446744073709551615 and pass as
    // a u64. For a u32 field, 4294967295 is accepted and 4294967296 refused.
    if (*v < 0 || static_cast<uint64_t>(*v) > std::numeric_limits<U>::max()) {
      out.push_back({node->source(), "invalid value: integer `" + std::to_string(*v) + "`, expected " + type_name +
                                         for_key(key)});
      return;
    }
    field = static_cast<U>(*v);
  }

  void text_list(std::string_view key, std::vector<std::string>& field, std::vector<Refusal>& out) const {
    const auto* node = table_.get(key);
    if (node == nullptr) return;
    const auto* array = node->as_array();
    if (array == nullptr) {
      out.push_back(wrong(key, *node, "a sequence"));
      return;
    }
    // Elements are collected apart and moved in only when all are strings, so a refused list
    // leaves the field as it was. A list in the file replaces the default rather than extending
    // it, and an empty array clears it.
    std::vector<std::string> values;
    for (const auto& element : *array) {
      if (auto v = element.value_exact<std::string>()) values.push_back(*v);
      else {
        // The refusal points at the offending element, not at the whole array, and reading stops
        // there: in `["a", 3]` the marker goes under the 3.
        out.push_back(wrong(key, element, "a string"));
        return;
      }
    }
    field = std::move(values);
  }

 private:
  // Names the key in full, since an inline table or dotted key may hide the section.
  std::string for_key(std::string_view key) const {
    return " for key `" + std::string(section_) + "." + std::string(key) + "`";
  }

  // Builds the refusal for a value of the wrong type, for example: invalid type: integer `0`,
  // expected a boolean for key `llm.enrich`.
  Refusal wrong(std::string_view key, const toml::node& node, std::string_view expected) const {
    return {node.source(), "invalid type: " + describe(node) + ", expected " + std::string(expected) + for_key(key)};
  }

  std::string_view section_;
  const toml::table& table_;
  std::vector<std::string_view> keys_;
};

// Each branch lists its section's keys for check_keys and then reads them one by one, and the two
// must agree. A key that is listed but not read would be accepted without effect; one that is read
// but not listed would be refused as unknown. check_keys runs first, so an unknown key is reported
// ahead of a bad value in the same section. A name without a branch does nothing, so parse filters
// names beforehand.
void read_section(std::string_view name, const toml::table& t, Config& c, std::vector<Refusal>& out) {
  if (name == "source") {
    SectionReader r(name, t, {"root", "include_extensions", "exclude_globs", "max_file_mb"});
    r.check_keys(out);
    r.text("root", c.source.root, out);
    r.text_list("include_extensions", c.source.include_extensions, out);
    r.text_list("exclude_globs", c.source.exclude_globs, out);
    r.unsigned_int("max_file_mb", c.source.max_file_mb, out);
  } else if (name == "llm") {
    SectionReader r(name, t, {"base_url", "api_key", "model", "vision_model", "max_tokens", "enrich"});
    r.check_keys(out);
    r.text("base_url", c.llm.base_url, out);
    r.optional_text("api_key", c.llm.api_key, out);
    r.text("model", c.llm.model, out);
    r.text("vision_model", c.llm.vision_model, out);
    r.unsigned_int("max_tokens", c.llm.max_tokens, out);
    r.boolean("enrich", c.llm.enrich, out);
  } else if (name == "embeddings") {
    SectionReader r(name, t, {"provider", "model", "batch_size", "base_url", "api_key"});
    r.check_keys(out);
    r.text("provider", c.embeddings.provider, out);
    r.text("model", c.embeddings.model, out);
    r.unsigned_int("batch_size", c.embeddings.batch_size, out);
    r.optional_text("base_url", c.embeddings.base_url, out);
    r.optional_text("api_key", c.embeddings.api_key, out);
  } else if (name == "transcription") {
    SectionReader r(name, t, {"enabled", "whisper_model"});
    r.check_keys(out);
    r.boolean("enabled", c.transcription.enabled, out);
    r.text("whisper_model", c.transcription.whisper_model, out);
  } else if (name == "watch") {
    SectionReader r(name, t, {"debounce_ms", "full_scan_interval_minutes", "max_files_per_pass"});
    r.check_keys(out);
    r.unsigned_int("debounce_ms", c.watch.debounce_ms, out);
    r.unsigned_int("full_scan_interval_minutes", c.watch.full_scan_interval_minutes, out);
    r.unsigned_int("max_files_per_pass", c.watch.max_files_per_pass, out);
  } else if (name == "index") {
    SectionReader r(name, t, {"database_path", "chunk_target_tokens", "chunk_overlap_tokens"});
    r.check_keys(out);
    r.text("database_path", c.index.database_path, out);
    r.unsigned_int("chunk_target_tokens", c.index.chunk_target_tokens, out);
    r.unsigned_int("chunk_overlap_tokens", c.index.chunk_overlap_tokens, out);
  } else if (name == "retrieval") {
    SectionReader r(name, t, {"fts_candidates", "vector_candidates", "result_limit"});
    r.check_keys(out);
    r.unsigned_int("fts_candidates", c.retrieval.fts_candidates, out);
    r.unsigned_int("vector_candidates", c.retrieval.vector_candidates, out);
    r.unsigned_int("result_limit", c.retrieval.result_limit, out);
  } else if (name == "research") {
    SectionReader r(name, t, {"max_iterations", "max_context_chunks"});
    r.check_keys(out);
    r.unsigned_int("max_iterations", c.research.max_iterations, out);
    r.unsigned_int("max_context_chunks", c.research.max_context_chunks, out);
  } else if (name == "service") {
    SectionReader r(name, t, {"http_token"});
    r.check_keys(out);
    r.optional_text("http_token", c.service.http_token, out);
  } else if (name == "privacy") {
    SectionReader r(name, t, {"allow_remote_endpoints"});
    r.check_keys(out);
    r.boolean("allow_remote_endpoints", c.privacy.allow_remote_endpoints, out);
  }
}

// The section names parse accepts. A new section also needs a branch in read_section, a line in
// struct_name and an entry in parse's `ordered` list, which is the one shown to the user.
constexpr std::string_view kSections[] = {"source", "watch", "llm", "embeddings", "transcription",
                                          "index", "retrieval", "research", "service", "privacy"};

std::string struct_name(std::string_view section) {
  if (section == "source") return "SourceConfig";
  if (section == "llm") return "LlmConfig";
  if (section == "embeddings") return "EmbeddingsConfig";
  if (section == "transcription") return "TranscriptionConfig";
  if (section == "watch") return "WatchConfig";
  if (section == "index") return "IndexConfig";
  if (section == "retrieval") return "RetrievalConfig";
  if (section == "research") return "ResearchConfig";
  if (section == "service") return "ServiceConfig";
  // The last section is the fallthrough, so another section needs its own test above this line.
  return "PrivacyConfig";
}

// "TOML parse error at line L, column C", the source line with a marker under the offending
// part, then the message.
std::string positioned_report(std::string_view text, const toml::source_region& where, std::string_view message) {
  size_t line_no = where.begin.line == 0 ? 1 : where.begin.line;
  size_t column = where.begin.column == 0 ? 1 : where.begin.column;
  size_t start = 0;
  for (size_t l = 1; l < line_no && start != std::string_view::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  std::string_view line;
  // start may equal the text's size when the position is just after a final newline; the quoted
  // line is then empty.
  if (start != std::string_view::npos && start <= text.size()) {
    size_t end = text.find('\n', start);
    line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The marker covers the whole region only when it begins and ends on one line. Columns 15 to 21
  // give six carets; a region that spans lines or has no width gets one.
  size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  }
  std::string number = std::to_string(line_no);
  std::string pad(number.size(), ' ');
  std::ostringstream out;
  out << "TOML parse error at line " << line_no << ", column " << column << "\n"
      << pad << " |\n"
      << number << " | " << line << "\n"
      << pad << " | " << std::string(column - 1, ' ') << std::string(width, '^') << "\n"
      << message;
  return out.str();
}

}  // namespace

Result<Config> parse(std::string_view text) {
  toml::table doc;
  try {
    // Syntax errors and duplicate keys surface here as an exception, which is turned into the same
    // positioned report as the refusals below.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return common::fail(Error(positioned_report(text, e.source(), e.description())));
  }
  // Starts with every default in place; the sections found only overwrite the keys they name.
  Config config;
  std::vector<Refusal> refusals;
  std::vector<std::string_view> names(std::begin(kSections), std::end(kSections));
  // Names in the record's order for the message.
  std::vector<std::string_view> ordered = {"source", "llm",       "embeddings", "transcription", "watch",
                                           "index",  "retrieval", "research",   "service",       "privacy"};
  // Top-level keys also come in name order, so with a bad [watch] written above an unknown
  // [extra], the report is about `extra`.
  for (auto&& [key, node] : doc) {
    std::string_view name = key.str();
    bool known = false;
    for (auto s : names) known = known || s == name;
    if (!known) {
      refusals.push_back({key.source(), "unknown field `" + std::string(name) + "`, expected " + backquoted_list(ordered)});
      break;
    }
    // Headers, inline tables and dotted keys all give a table here, so `llm = { model = "m" }`
    // reads like an [llm] section. A plain value such as `llm = 5` is refused.
    const auto* table = node.as_table();
    if (table == nullptr) {
      refusals.push_back({node.source(), "invalid type: " + describe(node) + ", expected struct " + struct_name(name)});
      break;
    }
    read_section(name, *table, config, refusals);
    if (!refusals.empty()) break;
  }
  if (!refusals.empty()) {
    // Only the first refusal is reported, even when the section produced several.
    return common::fail(Error(positioned_report(text, refusals.front().where, refusals.front().message)));
  }
  return config;
}

}  // namespace quarry::config
