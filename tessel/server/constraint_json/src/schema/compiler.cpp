/*
 * Turns a JSON Schema into a graph of SchemaNode objects describing the values it allows.
 * compile_schema() runs one Compiler, which walks the schema recursively: node() calls follow() to
 * resolve references and combining keywords, and follow() hands plain types to typed(), object()
 * and array(), which call node() again for nested schemas. Errors travel up through TRY and end
 * the compilation. Keywords that can't be enforced are errors when strict; otherwise they are
 * logged and the node is loosened. Nodes and literal text are counted across the whole schema and
 * checked against SchemaLimits.
 */
#include "tessel/server/constraint_json/schema/compiler.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"

namespace tessel::server::constraint_json::schema {
namespace {

constexpr uint32_t kMaxDepth = 64;
constexpr const char* kTypeExpected = "a string or non-empty array of strings";

// The pointer refers into the given object and is null only when the key is absent; a key whose
// value is JSON null still yields a pointer. The compiler relies on such addresses to identify
// definitions.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A count keyword (minItems, maxLength, ...): taken only when it is a non-negative integer.
std::optional<uint64_t> count_bound(const Json& schema, const char* key) {
  const Json* v = member(schema, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are read first because those above the int64_t maximum would not survive the
  // signed read below.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const int64_t i = v->get<int64_t>();
  return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
}

using NodeResult = SchemaResult<const SchemaNode*>;

// One compilation. Definitions are compiled once each and remembered by their place in the
// document; one that is reached again while it is still being compiled is a cycle, answered
// with a stand-in node that finish() points on to the definition's node.
class Compiler {
 public:
  // Keeps references to the definitions and limits, so both must outlive the compiler.
  Compiler(bool strict, const Json& definitions, const SchemaLimits& limits)
      : strict_(strict), definitions_(definitions), limits_(limits) {}

  SchemaResult<std::shared_ptr<const SchemaGraph>> run(const Json& schema) {
    auto graph = std::make_shared<SchemaGraph>();
    graph_ = graph.get();
    const SchemaNode* root = TRY(node(schema, 0));
    TRY_VOID(graph->finish(root, forward_, limits_, text_bytes_));
    return std::shared_ptr<const SchemaGraph>(std::move(graph));
  }

 private:
  // A definition being compiled: how many objects and arrays were open when it began, and its
  // stand-in once a cycle needs one.
  struct Open {
    uint32_t containers = 0;
    const SchemaNode* stand_in = nullptr;
  };

  NodeResult node(const Json& schema, uint32_t depth);
  // Appends to entered each definition it opens, so that node() can close them however follow()
  // returns.
  NodeResult follow(const Json& schema, uint32_t depth, std::vector<const Json*>& entered);
  NodeResult typed(std::string_view type_name, const Json& schema, uint32_t depth);
  NodeResult object(const Json& schema, uint32_t depth);
  NodeResult array(const Json& schema, uint32_t depth);

  NodeResult make(SchemaNode::Kind kind) {
    if (++made_ > limits_.subschemas) return common::fail(too_many_subschemas(limits_));
    return &graph_->add(std::move(kind));
  }
  static NodeResult any() { return &SchemaNode::any(); }
  // The total runs over the whole schema, so many small texts can reach the limit just as one
  // large text can.
  SchemaResult<void> add_text(uint64_t bytes) {
    text_bytes_ += bytes;
    if (text_bytes_ > limits_.literal_bytes) return common::fail(too_much_text(limits_));
    return {};
  }
  // A keyword the compiler cannot enforce: refused when strict, else logged once and weakened.
  SchemaResult<void> unsupported(std::string_view keyword) const {
    if (strict_) return common::fail(SchemaError::unsupported(std::string(keyword)));
    warn_unsupported(keyword);
    return {};
  }

  const bool strict_;
  const Json& definitions_;
  const SchemaLimits& limits_;
  SchemaGraph* graph_ = nullptr;
  // Keyed by address, which works because the schema document stays unchanged and in place during
  // the compilation.
  std::unordered_map<const Json*, const SchemaNode*> compiled_;
  std::unordered_map<const Json*, Open> open_;
  SchemaGraph::Forward forward_;
  uint32_t containers_ = 0;  // objects and arrays open around the schema being compiled
  uint32_t made_ = 0;
  uint64_t text_bytes_ = 0;
};

// Closes what follow() opened. If A is only a reference to B, and B is a string, both are entered,
// and both are remembered as the same String node. Removing them from open_ keeps that map to the
// definitions on the current path, which the cycle check depends on.
NodeResult Compiler::node(const Json& schema, uint32_t depth) {
  std::vector<const Json*> entered;
  NodeResult result = follow(schema, depth, entered);
  // Every definition this schema led through is the node it came to.
  for (const Json* definition : entered) {
    auto open = open_.extract(definition);
    if (!result.ok()) continue;
    compiled_.emplace(definition, *result);
    if (open.mapped().stand_in) forward_.emplace_back(open.mapped().stand_in, *result);
  }
  return result;
}

NodeResult Compiler::follow(const Json& root_schema, uint32_t depth, std::vector<const Json*>& entered) {
  const Json* schema = &root_schema;
  // References and one-element allOf are followed here rather than by recursion; each one
  // followed counts as a level.
  for (uint32_t level = depth;; ++level) {
    // A call starting at depth 60 may go through levels 60 to 63 and stops at 64. One starting at
    // 64 or deeper stops at once, since level then equals depth.
    if (level == std::max(depth, kMaxDepth)) {
      TRY_VOID(unsupported("$ref:recursion-depth"));
      return any();
    }
    if (!schema->is_object()) return common::fail(SchemaError::not_an_object());
    const Json& s = *schema;

    if (const Json* ref = member(s, "$ref")) {
      if (!ref->is_string()) return common::fail(SchemaError::wrong_type("$ref", "a string"));
      const std::string& text = ref->get_ref<const std::string&>();
      const Json* target = nullptr;
      // For #/$defs/Item the name Item is looked up in definitions_. Both prefixes search the same
      // block, and any other form of reference ends as unresolved.
      for (std::string_view prefix : {"#/$defs/", "#/definitions/"})
        if (std::string_view(text).starts_with(prefix)) target = member(definitions_, std::string_view(text).substr(prefix.size()));
      if (!target) return common::fail(SchemaError::unresolved_ref(text));
      // Finished definitions are tried before open ones, so a definition used in many places is
      // compiled once and its node shared. Returning here also gives that node to the definitions
      // already in entered.
      if (auto done = compiled_.find(target); done != compiled_.end()) return done->second;
      if (auto open = open_.find(target); open != open_.end()) {
        // Met again inside one of its own objects or arrays, the definition is a cycle: its values
        // nest, and each level starts with a byte of output. Met again with nothing between, it
        // would only ever refer to itself.
        if (containers_ == open->second.containers) {
          // For example, a definition A whose anyOf lists A again: no container was opened in
          // between, so both counts are equal.
          TRY_VOID(unsupported("$ref:recursion-depth"));
          return any();
        }
        if (!open->second.stand_in) open->second.stand_in = TRY(make(SchemaNode::Any{}));
        return open->second.stand_in;
      }
      open_.emplace(target, Open{containers_, nullptr});
      entered.push_back(target);
      // The loop goes on with the target alone; keywords written beside $ref are not read.
      schema = target;
      continue;
    }
    if (const Json* all_of = member(s, "allOf")) {
      if (!all_of->is_array()) return common::fail(SchemaError::wrong_type("allOf", "an array"));
      if (all_of->size() == 1) {
        schema = &(*all_of)[0];
        continue;
      }
      TRY_VOID(unsupported("allOf"));
      return any();
    }
    // When not strict, one of these loosens the whole node to any value, so a type or properties
    // beside it no longer restrict anything.
    for (auto [key, keyword] : {std::pair{"not", "not"}, {"if", "if/then/else"}, {"unevaluatedProperties", "unevaluatedProperties"}}) {
      if (member(s, key)) {
        TRY_VOID(unsupported(keyword));
        return any();
      }
    }
    // oneOf is treated like anyOf, so a value matching several members is accepted. If both are
    // present, only oneOf is read.
    const Json* union_members = member(s, "oneOf");
    if (!union_members) union_members = member(s, "anyOf");
    if (union_members) {
      if (!union_members->is_array() || union_members->empty()) return common::fail(SchemaError::empty_union());
      SchemaNode::AnyOf any_of;
      // A union member is one level deeper but adds no output byte, so containers_ stays as it is
      // and a cycle through unions alone is recognised.
      for (const Json& m : *union_members) any_of.members.push_back(TRY(node(m, level + 1)));
      return make(std::move(any_of));
    }
    if (const Json* value = member(s, "const")) {
      TRY_VOID(add_text(literal_bytes(*value).size()));
      return make(SchemaNode::Const{*value});
    }
    if (const Json* values = member(s, "enum")) {
      if (!values->is_array() || values->empty()) return common::fail(SchemaError::empty_enum());
      if (values->size() > limits_.literals_per_choice) return common::fail(too_many_texts(limits_));
      // An enum of strings becomes one String node holding its choices, which costs one subschema
      // instead of one per value.
      if (std::all_of(values->begin(), values->end(), [](const Json& v) { return v.is_string(); })) {
        std::vector<std::string> strings;
        for (const Json& v : *values) {
          // The 2 stands for the quotes, so the value red counts as 5 bytes.
          TRY_VOID(add_text(v.get_ref<const std::string&>().size() + 2));
          strings.push_back(v.get<std::string>());
        }
        return make(SchemaNode::String{std::move(strings), {}});
      }
      SchemaNode::AnyOf any_of;
      for (const Json& v : *values) {
        TRY_VOID(add_text(literal_bytes(v).size()));
        any_of.members.push_back(TRY(make(SchemaNode::Const{v})));
      }
      return make(std::move(any_of));
    }
    // Unlike the keywords above, these leave the rest of the schema in force when not strict: the
    // loop goes on and the type is still applied.
    for (std::string_view keyword : {"pattern", "format", "minimum", "maximum", "minLength", "maxLength"}) {
      if (!member(s, keyword)) continue;
      // Non-strict, a string's length bounds are enforced (typed) and the others ignored.
      if (!strict_ && keyword.ends_with("Length")) continue;
      TRY_VOID(unsupported(keyword));
    }
    const Json* items = member(s, "items");
    if ((items && items->is_array()) || member(s, "prefixItems")) TRY_VOID(unsupported("prefixItems/tuple-items"));

    if (const Json* type = member(s, "type")) {
      if (type->is_array()) {
        if (type->empty() || !std::all_of(type->begin(), type->end(), [](const Json& t) { return t.is_string(); }))
          return common::fail(SchemaError::wrong_type("type", kTypeExpected));
        // A name listed twice would read the same value twice over.
        std::vector<std::string_view> names;
        for (const Json& t : *type)
          if (std::find(names.begin(), names.end(), t.get_ref<const std::string&>()) == names.end())
            names.push_back(t.get_ref<const std::string&>());
        if (names.size() == 1) return typed(names.front(), s, level);
        SchemaNode::AnyOf any_of;
        // Each type reads the same schema and picks out its own keywords, so for array and null,
        // items applies to the array branch alone. The level isn't raised because no nested schema
        // is entered.
        for (std::string_view name : names) any_of.members.push_back(TRY(typed(name, s, level)));
        return make(std::move(any_of));
      }
      if (type->is_string()) return typed(type->get_ref<const std::string&>(), s, level);
    }
    // Without a type, properties implies an object and items an array; with neither, any value is
    // allowed.
    if (member(s, "properties")) return object(s, level);
    if (items) return array(s, level);
    return any();
  }
}

NodeResult Compiler::typed(std::string_view type_name, const Json& schema, uint32_t depth) {
  if (type_name == "array") return array(schema, depth);
  if (type_name == "object") return object(schema, depth);
  if (type_name == "string") {
    const auto chars = [&](const char* key, uint32_t absent) {
      // Bounds are read as 64-bit values but stored in 32 bits. Clamping keeps 4294967296 at the
      // largest bound, where a plain cast would turn it into 0.
      return static_cast<uint32_t>(std::min<uint64_t>(count_bound(schema, key).value_or(absent), UINT32_MAX));
    };
    SchemaNode::String string;
    // The maximum must be set first because the minimum is cut down to it: minLength 10 with
    // maxLength 5 gives strings of exactly 5 characters.
    string.length.max = chars("maxLength", UINT32_MAX);
    // A minimum above the maximum would leave no string to write: the maximum wins.
    string.length.min = std::min(chars("minLength", 0), string.length.max);
    return make(std::move(string));
  }
  if (type_name == "number") return make(SchemaNode::Number{false});
  if (type_name == "integer") return make(SchemaNode::Number{true});
  if (type_name == "boolean") return make(SchemaNode::Boolean{});
  if (type_name == "null") return make(SchemaNode::Null{});
  TRY_VOID(unsupported("type:<unknown>"));
  return any();
}

NodeResult Compiler::array(const Json& schema, uint32_t depth) {
  SchemaNode::Array array;
  const Json* items = member(schema, "items");
  if (items && items->is_object()) {
    // Raised only while the item schema is compiled, so that follow() can see a reference met
    // there as lying inside this array. An error skips the decrement, but it also ends the
    // compilation.
    ++containers_;
    array.items = TRY(node(*items, depth + 1));
    --containers_;
  } else {
    array.items = &SchemaNode::any();
  }
  array.min_items = count_bound(schema, "minItems");
  array.max_items = count_bound(schema, "maxItems");
  return make(std::move(array));
}

NodeResult Compiler::object(const Json& schema, uint32_t depth) {
  SchemaNode::Object object;
  if (const Json* props = member(schema, "properties")) {
    if (!props->is_object()) return common::fail(SchemaError::wrong_type("properties", "an object"));
    if (props->size() > limits_.literals_per_choice) return common::fail(too_many_texts(limits_));
    ++containers_;
    for (const auto& [name, value] : props->items()) {
      TRY_VOID(add_text(name.size() + 2));
      object.properties.emplace_back(name, TRY(node(value, depth + 1)));
    }
    --containers_;
  }
  std::vector<std::string> listed;
  if (const Json* required = member(schema, "required")) {
    if (!required->is_array()) return common::fail(SchemaError::wrong_type("required", "an array"));
    for (const Json& r : *required)
      if (r.is_string()) listed.push_back(r.get<std::string>());
  }
  // Strict mode makes every property required, whatever the schema lists. The result follows the
  // order of properties, not that of the required array.
  for (const auto& [name, node] : object.properties)
    if (strict_ || std::find(listed.begin(), listed.end(), name) != listed.end()) object.required.push_back(name);
  const Json* additional = member(schema, "additionalProperties");
  if (additional && additional->is_boolean()) {
    object.additional = additional->get<bool>();
  } else if (additional && additional->is_object()) {
    object.additional = true;  // its schema is not enforced
  } else {
    // Without the keyword, strict mode closes the object to other names and non-strict mode leaves
    // it open.
    object.additional = !strict_;
  }
  return make(std::move(object));
}

}  // namespace

// The set is shared by all compilations in the process, so each keyword is logged once until the
// process ends, and the mutex lets several threads compile at the same time. std::less<> allows
// the lookup without building a string.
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

// Returns a reference into root or to a static empty object, so root must outlive its use. $defs
// wins if both blocks are objects, and a root that isn't an object gets the empty one, leaving
// run() to report it.
const Json& definitions_of(const Json& root) {
  static const Json empty = Json::object();
  if (!root.is_object()) return empty;
  for (const char* key : {"$defs", "definitions"}) {
    const Json* defs = member(root, key);
    if (defs && defs->is_object()) return *defs;
  }
  return empty;
}

SchemaResult<std::shared_ptr<const SchemaGraph>> compile_schema(const Json& schema, bool strict,
                                                                const SchemaLimits& limits) {
  // The temporary Compiler lives until run() returns, and the references it holds stay valid for
  // that long.
  return Compiler(strict, definitions_of(schema), limits).run(schema);
}

}  // namespace tessel::server::constraint_json::schema
