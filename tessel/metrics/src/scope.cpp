/*
 * Reads a scope file into a ScopeFile whose models are sorted by order, with no order used twice.
 * load reads the bytes, checks that they are UTF-8 and hands them to parse, which runs the TOML
 * parser and has a ScopeReader turn each model table into a record. Failures inside parse are
 * plain strings; load wraps them in Error::scope together with the path.
 */
#include "tessel/metrics/scope.h"

#include <algorithm>
#include <set>

#include "common/read_file.h"
#include "common/toml_error.h"
#include "common/utf8.h"
#include "tessel/core/toml_fields.h"

namespace tessel::metrics {
namespace {

using Parsed = common::Result<void, std::string>;

// Reads the tables of the file into records, with the TOML reader's reports.
class ScopeReader {
 public:
  explicit ScopeReader(std::string_view source) : source_(source), fields_(source) {}

  Parsed text(const toml::table& table, std::string_view key, std::string& out) const {
    const toml::node* node = table.get(key);
    if (!node) return common::fail(missing(table, key));
    std::optional<std::string> value;
    TRY_VOID(fields_.text(*node, value));
    // Dereferenced without a test: the node exists, and a successful read is relied on to have
    // filled value.
    out = std::move(*value);
    return {};
  }

  Parsed optional_text(const toml::table& table, std::string_view key, std::optional<std::string>& out) const {
    const toml::node* node = table.get(key);
    if (!node) return {};
    return fields_.text(*node, out);
  }

  Parsed integer(const toml::table& table, std::string_view key, int64_t& out) const {
    const toml::node* node = table.get(key);
    if (!node) return common::fail(missing(table, key));
    // value_exact converts nothing, so order = 1.0 or order = "1" is a type error and not 1.
    auto value = node->value_exact<int64_t>();
    if (!value) return common::fail(fields_.type_error(*node, "i64"));
    out = *value;
    return {};
  }

  // The tables of an array; `what` names the record an element must be.
  common::Result<std::vector<const toml::table*>, std::string> tables(const toml::node& node, std::string_view what) const {
    // A [[model]] list arrives as an array, while a single [model] table is not one and fails. The
    // pointers returned borrow from the parsed document and are valid only as long as it lives.
    const toml::array* array = node.as_array();
    if (!array) return common::fail(fields_.type_error(node, "a sequence"));
    std::vector<const toml::table*> out;
    for (const toml::node& element : *array) {
      const toml::table* table = element.as_table();
      if (!table) return common::fail(fields_.type_error(element, what));
      out.push_back(table);
    }
    return out;
  }

  common::Result<ScopeModel, std::string> model(const toml::table& table) const {
    ScopeModel m;
    TRY_VOID(text(table, "namespace", m.namespace_));
    TRY_VOID(text(table, "name", m.name));
    TRY_VOID(text(table, "arch", m.arch));
    TRY_VOID(text(table, "weight_quant_display", m.weight_quant_display));
    TRY_VOID(integer(table, "order", m.order));
    // aliases and unsupported may be left out, which leaves their lists empty; once present, one
    // bad entry fails the whole model.
    if (const toml::node* aliases = table.get("aliases")) {
      const auto entries = TRY(tables(*aliases, "struct Alias"));
      for (const toml::table* entry : entries) {
        Alias alias;
        TRY_VOID(text(*entry, "namespace", alias.namespace_));
        TRY_VOID(text(*entry, "name", alias.name));
        m.aliases.push_back(std::move(alias));
      }
    }
    if (const toml::node* unsupported = table.get("unsupported")) {
      const auto entries = TRY(tables(*unsupported, "struct Unsupported"));
      for (const toml::table* entry : entries) {
        Unsupported u;
        TRY_VOID(text(*entry, "backend", u.backend));
        TRY_VOID(optional_text(*entry, "reason", u.reason));
        m.unsupported.push_back(std::move(u));
      }
    }
    return m;
  }

 private:
  std::string missing(const toml::table& table, std::string_view key) const {
    const auto& begin = table.source().begin;
    // An absent key has no position of its own, so the report points to where the table begins.
    // toml++ counts lines and columns from 1 and keeps 0 for an unknown position, hence the lower
    // bound.
    return common::format_toml_error(source_, std::max<size_t>(begin.line, 1), std::max<size_t>(begin.column, 1), 1,
                                     "missing field `" + std::string(key) + "`");
  }

  // A view, used to format error positions: the caller's text has to outlive the reader.
  std::string_view source_;
  toml_fields::FieldReader fields_;
};

}  // namespace

common::Result<ScopeFile, std::string> ScopeFile::parse(std::string_view text) {
  ScopeFile scope;
  auto parsed = toml_fields::parse(text, "scope.toml");
  if (!parsed.ok()) return common::fail(std::move(parsed).error());
  const ScopeReader reader(text);
  // A file without a model key is accepted and gives an empty scope.
  if (const toml::node* models = parsed->get("model")) {
    const auto tables = TRY(reader.tables(*models, "struct ScopeModel"));
    for (const toml::table* table : tables) scope.model.push_back(TRY(reader.model(*table)));
  }
  // Sorting puts equal orders side by side, so comparing neighbours finds a duplicate wherever it
  // stood: orders 2, 1, 2 become 1, 2, 2, and the error names the third entry of the file.
  std::stable_sort(scope.model.begin(), scope.model.end(),
                   [](const ScopeModel& a, const ScopeModel& b) { return a.order < b.order; });
  // Sorted stably, the second of two entries sharing an order is the later one in the file.
  for (size_t i = 1; i < scope.model.size(); ++i) {
    const ScopeModel& m = scope.model[i];
    if (m.order == scope.model[i - 1].order)
      return common::fail("duplicate order=" + std::to_string(m.order) + " on model " + m.namespace_ + "/" + m.name);
  }
  return scope;
}

Result<ScopeFile> ScopeFile::load(const std::filesystem::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::scope("read " + path.string() + ": " + bytes.error().message()));
  // Checked ahead of the parser, so bad bytes are reported as a read failure and not as a TOML
  // error.
  if (!common::is_valid_utf8(*bytes))
    return common::fail(Error::scope("read " + path.string() + ": stream did not contain valid UTF-8"));
  auto scope = parse(*bytes);
  if (!scope.ok()) return common::fail(Error::scope("parse " + path.string() + ": " + scope.error()));
  return std::move(scope).value();
}

}  // namespace tessel::metrics
