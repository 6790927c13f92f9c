/*
 * Parses JSON into a value that keeps key order, letting the caller's Rules object to it along the
 * way. parse first builds the full tree with the shared parser, then Walker copies that tree into
 * the result and calls the hooks as it goes. The walker keeps the path of keys and indexes to the
 * current place and hands it to each hook. The first message a hook returns ends the walk, with a
 * position taken from the tree added to it.
 */
#include "tessel/loader/json_reader.h"

#include <unordered_map>
#include <vector>

#include "common/json_strict.h"

namespace tessel::loader::json {

// The defaults object to nothing, so a set of rules overrides just the hooks it needs. nullopt
// means no objection; a returned string is the message, without a position, since the walker adds
// that.
std::optional<std::string> Rules::check_value(Path, const Value&) const { return std::nullopt; }
std::optional<std::string> Rules::check_duplicate(Path, std::string_view) const { return std::nullopt; }
std::optional<std::string> Rules::check_end_object(Path, const Value&) const { return std::nullopt; }

namespace {

using common::json::JsonPos;
using common::json::JsonValue;
using ObjectVector = std::vector<std::pair<const std::string, Value>>;

std::string at(const std::string& message, JsonPos pos) {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Where a container is checked: just inside its opening bracket, as a one-pass reader stands
// when it has seen the container begin.
JsonPos inside(JsonPos start) { return JsonPos{start.line, start.column + 1}; }

// Replays the document in reading order, running the caller's rules where a one-pass reader
// would (a scalar once read, a container when opened, a repeated key at the key, an object at
// its close), and builds the order-keeping value on the way.
class Walker {
 public:
  // rules may be null, which turns the hooks off. The pointer is not owned and must stay valid for
  // the whole walk.
  explicit Walker(const Rules* rules) : rules_(rules) {}

  // Recurses through walk_array and walk_object, so the stack grows with the nesting of the
  // document; the max_depth that parse hands to the tree parser is what limits it.
  common::Result<Value, std::string> walk(const JsonValue& v) {
    switch (v.kind) {
      case JsonValue::Kind::Array: return walk_array(v);
      case JsonValue::Kind::Object: return walk_object(v);
      default: break;
    }
    Value scalar = scalar_of(v);
    if (auto error = check(scalar, v.end)) return common::fail(std::move(*error));
    return scalar;
  }

 private:
  static Value scalar_of(const JsonValue& v) {
    switch (v.kind) {
      case JsonValue::Kind::Bool: return Value(v.boolean);
      case JsonValue::Kind::Signed: return Value(v.signed_value);
      case JsonValue::Kind::Unsigned: return Value(v.unsigned_value);
      case JsonValue::Kind::Float: return Value(v.float_value);
      case JsonValue::Kind::String: return Value(v.text);
      // Stands for null; arrays and objects do not get here because walk has already dispatched
      // them.
      default: return Value(nullptr);
    }
  }

  std::optional<std::string> check(const Value& value, JsonPos pos) const {
    if (!rules_) return std::nullopt;
    if (auto error = rules_->check_value(path_, value)) return at(*error, pos);
    return std::nullopt;
  }

  common::Result<Value, std::string> walk_array(const JsonValue& v) {
    Value out = Value::array();
    // out is still empty here, so check_value sees that an array begins but not what it holds.
    // Arrays have no hook at their close, unlike objects.
    if (auto error = check(out, inside(v.start))) return common::fail(std::move(*error));
    for (const JsonValue& item : v.items) {
      // out.size() before the append is the index of the item about to be walked, 0 for the first.
      // The pop comes before the error test so that path_ is back in step on both ways out.
      path_.push_back(PathStep{{}, out.size(), true});
      auto child = walk(item);
      path_.pop_back();
      if (!child) return child;
      out.get_ref<Value::array_t&>().push_back(std::move(child).value());
    }
    return out;
  }

  common::Result<Value, std::string> walk_object(const JsonValue& v) {
    Value out = Value::object();
    if (auto error = check(out, inside(v.start))) return common::fail(std::move(*error));
    // nlohmann's ordered map is a vector of pairs underneath. Working on that vector allows access
    // by position and appends without the map's linear search for the key; slots does the search
    // instead, and must therefore be kept in step with entries.
    auto& entries = static_cast<ObjectVector&>(out.get_ref<Value::object_t&>());
    std::unordered_map<std::string, size_t> slots;  // first position of each key
    for (const auto& member : v.members) {
      auto seen = slots.find(member.key);
      // Asked before the repeated value is walked, so an objection to the key comes ahead of one
      // to its value. Without rules, repeats are accepted.
      if (seen != slots.end() && rules_) {
        if (auto error = rules_->check_duplicate(path_, member.key)) return common::fail(at(*error, member.key_end));
      }
      path_.push_back(PathStep{member.key, 0, false});
      auto child = walk(member.value);
      path_.pop_back();
      if (!child) return child;
      // A repeated key keeps its first place and takes the later value.
      if (seen != slots.end()) {
        // {"a":1,"b":2,"a":3} comes out as a=3, b=2.
        entries[seen->second].second = std::move(child).value();
      } else {
        slots.emplace(member.key, entries.size());
        entries.emplace_back(member.key, std::move(child).value());
      }
    }
    // Runs once the members are in and repeats are merged, so this is where a rule can look for
    // missing keys. path_ names the object itself here, as the last member's step is already
    // popped.
    if (rules_) {
      if (auto error = rules_->check_end_object(path_, out)) return common::fail(at(*error, v.end));
    }
    return out;
  }

  const Rules* rules_;
  // Steps from the root to the value being walked; empty at the root.
  std::vector<PathStep> path_;
};

}  // namespace

// The whole text must parse before a rule runs, so a syntax error near the end is reported ahead
// of a rule's objection near the start.
common::Result<Value, std::string> parse(std::string_view text, const Rules* rules, size_t max_depth) {
  common::json::JsonParseOptions options;
  options.max_depth = max_depth;
  auto tree = common::json::parse_tree(text, options);
  if (!tree) return common::fail(tree.error().text());
  return Walker(rules).walk(*tree);
}

// Names the kind and, for scalars, the value: -5 gives integer `-5`, and a string is dumped so
// that it appears quoted and escaped. Containers give only their kind, which keeps the message
// short.
std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Value::value_t::string: return "string " + value.dump();
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace tessel::loader::json
