#include "tessel/server/constraint_json/schema/compiler.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "common/log.h"

namespace tessel::server::constraint_json::schema {
namespace {

constexpr uint32_t kMaxDepth = 64;
constexpr const char* kTypeExpected = "a string or non-empty array of strings";

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A keyword the compiler cannot enforce: refused when strict, else logged once and weakened.
SchemaResult<void> unsupported(std::string_view keyword, bool strict) {
  if (strict) return common::fail(SchemaError::unsupported(std::string(keyword)));
  warn_unsupported(keyword);
  return {};
}

NodePtr any_node() { return SchemaNode::make(SchemaNode::Any{}); }

// A count keyword (minItems, maxLength, ...): taken only when it is a non-negative integer.
std::optional<uint64_t> count_bound(const Json& schema, const char* key) {
  const Json* v = member(schema, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const int64_t i = v->get<int64_t>();
  return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
}

}  // namespace

void warn_unsupported(std::string_view keyword) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mutex);
  if (seen.contains(keyword)) return;
  seen.emplace(keyword);
  common::log(common::LogLevel::Warn, "tessel_server::constraint_json::schema::compiler",
              "A6.4: unsupported JSON Schema keyword \xE2\x80\x94 degrading that node to `Any`",
              {{"keyword", std::string(keyword)}});
}

const Json& definitions_of(const Json& root) {
  static const Json empty = Json::object();
  if (!root.is_object()) return empty;
  for (const char* key : {"$defs", "definitions"}) {
    const Json* defs = member(root, key);
    if (defs && defs->is_object()) return *defs;
  }
  return empty;
}

SchemaResult<NodePtr> parse_node(const Json& root_schema, bool strict, const Json& definitions, uint32_t depth) {
  const Json* schema = &root_schema;
  // References and one-element allOf are followed here rather than by recursion; each one
  // followed counts as a level.
  for (uint32_t level = depth;; ++level) {
    if (level == std::max(depth, kMaxDepth)) {
      TRY_VOID(unsupported("$ref:recursion-depth", strict));
      return any_node();
    }
    if (!schema->is_object()) return common::fail(SchemaError::not_an_object());
    const Json& s = *schema;

    if (const Json* ref = member(s, "$ref")) {
      if (!ref->is_string()) return common::fail(SchemaError::wrong_type("$ref", "a string"));
      const std::string& text = ref->get_ref<const std::string&>();
      const Json* target = nullptr;
      for (std::string_view prefix : {"#/$defs/", "#/definitions/"})
        if (std::string_view(text).starts_with(prefix)) target = member(definitions, std::string_view(text).substr(prefix.size()));
      if (!target) return common::fail(SchemaError::unresolved_ref(text));
      schema = target;
      continue;
    }
    if (const Json* all_of = member(s, "allOf")) {
      if (!all_of->is_array()) return common::fail(SchemaError::wrong_type("allOf", "an array"));
      if (all_of->size() == 1) {
        schema = &(*all_of)[0];
        continue;
      }
      TRY_VOID(unsupported("allOf", strict));
      return any_node();
    }
    for (auto [key, keyword] : {std::pair{"not", "not"}, {"if", "if/then/else"}, {"unevaluatedProperties", "unevaluatedProperties"}}) {
      if (member(s, key)) {
        TRY_VOID(unsupported(keyword, strict));
        return any_node();
      }
    }
    const Json* union_members = member(s, "oneOf");
    if (!union_members) union_members = member(s, "anyOf");
    if (union_members) {
      if (!union_members->is_array() || union_members->empty()) return common::fail(SchemaError::empty_union());
      SchemaNode::AnyOf any_of;
      for (const Json& m : *union_members) any_of.members.push_back(TRY(parse_node(m, strict, definitions, level + 1)));
      return SchemaNode::make(std::move(any_of));
    }
    if (const Json* value = member(s, "const")) return SchemaNode::make(SchemaNode::Const{*value});
    if (const Json* values = member(s, "enum")) {
      if (!values->is_array() || values->empty()) return common::fail(SchemaError::empty_enum());
      if (std::all_of(values->begin(), values->end(), [](const Json& v) { return v.is_string(); })) {
        std::vector<std::string> strings;
        for (const Json& v : *values) strings.push_back(v.get<std::string>());
        return SchemaNode::make(SchemaNode::String{std::move(strings), {}});
      }
      SchemaNode::AnyOf any_of;
      for (const Json& v : *values) any_of.members.push_back(SchemaNode::make(SchemaNode::Const{v}));
      return SchemaNode::make(std::move(any_of));
    }
    for (std::string_view keyword : {"pattern", "format", "minimum", "maximum", "minLength", "maxLength"}) {
      if (!member(s, keyword)) continue;
      // Non-strict, a string's length bounds are enforced (parse_typed) and the others ignored.
      if (!strict && keyword.ends_with("Length")) continue;
      TRY_VOID(unsupported(keyword, strict));
    }
    const Json* items = member(s, "items");
    if ((items && items->is_array()) || member(s, "prefixItems")) TRY_VOID(unsupported("prefixItems/tuple-items", strict));

    if (const Json* type = member(s, "type")) {
      if (type->is_array()) {
        if (type->empty() || !std::all_of(type->begin(), type->end(), [](const Json& t) { return t.is_string(); }))
          return common::fail(SchemaError::wrong_type("type", kTypeExpected));
        if (type->size() == 1) return parse_typed((*type)[0].get_ref<const std::string&>(), s, strict, definitions, level);
        SchemaNode::AnyOf any_of;
        for (const Json& t : *type)
          any_of.members.push_back(TRY(parse_typed(t.get_ref<const std::string&>(), s, strict, definitions, level)));
        return SchemaNode::make(std::move(any_of));
      }
      if (type->is_string()) return parse_typed(type->get_ref<const std::string&>(), s, strict, definitions, level);
    }
    if (member(s, "properties")) return parse_object(s, strict, definitions, level);
    if (items) return parse_array(s, strict, definitions, level);
    return any_node();
  }
}

SchemaResult<NodePtr> parse_typed(std::string_view type_name, const Json& schema, bool strict, const Json& definitions,
                                  uint32_t depth) {
  if (type_name == "array") return parse_array(schema, strict, definitions, depth);
  if (type_name == "object") return parse_object(schema, strict, definitions, depth);
  if (type_name == "string") {
    const auto chars = [&](const char* key, uint32_t absent) {
      return static_cast<uint32_t>(std::min<uint64_t>(count_bound(schema, key).value_or(absent), UINT32_MAX));
    };
    SchemaNode::String string;
    string.length.max = chars("maxLength", UINT32_MAX);
    // A minimum above the maximum would leave no string to write: the maximum wins.
    string.length.min = std::min(chars("minLength", 0), string.length.max);
    return SchemaNode::make(std::move(string));
  }
  if (type_name == "number") return SchemaNode::make(SchemaNode::Number{false});
  if (type_name == "integer") return SchemaNode::make(SchemaNode::Number{true});
  if (type_name == "boolean") return SchemaNode::make(SchemaNode::Boolean{});
  if (type_name == "null") return SchemaNode::make(SchemaNode::Null{});
  TRY_VOID(unsupported("type:<unknown>", strict));
  return any_node();
}

SchemaResult<NodePtr> parse_array(const Json& schema, bool strict, const Json& definitions, uint32_t depth) {
  SchemaNode::Array array;
  const Json* items = member(schema, "items");
  array.items = items && items->is_object() ? TRY(parse_node(*items, strict, definitions, depth + 1)) : any_node();
  array.min_items = count_bound(schema, "minItems");
  array.max_items = count_bound(schema, "maxItems");
  return SchemaNode::make(std::move(array));
}

SchemaResult<NodePtr> parse_object(const Json& schema, bool strict, const Json& definitions, uint32_t depth) {
  SchemaNode::Object object;
  if (const Json* props = member(schema, "properties")) {
    if (!props->is_object()) return common::fail(SchemaError::wrong_type("properties", "an object"));
    for (const auto& [name, value] : props->items())
      object.properties.emplace_back(name, TRY(parse_node(value, strict, definitions, depth + 1)));
  }
  std::vector<std::string> listed;
  if (const Json* required = member(schema, "required")) {
    if (!required->is_array()) return common::fail(SchemaError::wrong_type("required", "an array"));
    for (const Json& r : *required)
      if (r.is_string()) listed.push_back(r.get<std::string>());
  }
  for (const auto& [name, node] : object.properties)
    if (strict || std::find(listed.begin(), listed.end(), name) != listed.end()) object.required.push_back(name);
  const Json* additional = member(schema, "additionalProperties");
  if (additional && additional->is_boolean()) {
    object.additional = additional->get<bool>();
  } else if (additional && additional->is_object()) {
    object.additional = true;  // its schema is not enforced
  } else {
    object.additional = !strict;
  }
  return SchemaNode::make(std::move(object));
}

}  // namespace tessel::server::constraint_json::schema
