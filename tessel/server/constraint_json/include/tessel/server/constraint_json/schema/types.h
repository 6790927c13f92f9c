#pragma once
// A compiled JSON Schema: the nodes the schema grammar enforces byte by byte, the graph that
// owns them, the limits a schema must stay within to be enforced, and the errors the compiler
// refuses a schema with.

#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/server/constraint_json/json_lexer.h"

namespace tessel::server::constraint_json::schema {

using Json = nlohmann::ordered_json;

// Nodes refer to each other by plain pointers into the graph that owns them (or to the shared
// unconstrained nodes below), so that a definition used in many places is one node and a
// recursive one is a cycle.
class SchemaNode {
 public:
  struct Object {
    std::vector<std::pair<std::string, const SchemaNode*>> properties;  // in schema order
    std::vector<std::string> required;
    bool additional = false;  // undeclared keys allowed (their values are not checked)
  };
  struct Array {
    std::optional<uint64_t> min_items;
    std::optional<uint64_t> max_items;
    const SchemaNode* items = nullptr;
  };
  struct String {
    std::optional<std::vector<std::string>> enum_values;  // exactly one of these, when present
    StringLength length;                                  // minLength and maxLength, when enforced
  };
  struct Number {
    bool integer = false;  // no fraction or exponent
  };
  struct Boolean {};
  struct Null {};
  struct Const {
    Json value;
  };
  struct AnyOf {
    std::vector<const SchemaNode*> members;
  };
  struct Any {};
  using Kind = std::variant<Object, Array, String, Number, Boolean, Null, Const, AnyOf, Any>;

  // One shared node of each unconstrained kind: what an Any value turns into by its first byte.
  static const SchemaNode& any();
  static const SchemaNode& any_string();
  static const SchemaNode& any_number();
  static const SchemaNode& any_boolean();
  static const SchemaNode& any_null();
  static const SchemaNode& any_array();
  static const SchemaNode& any_object();

  const Kind& kind() const { return kind_; }
  template <class T>
  const T* as() const { return std::get_if<T>(&kind_); }

  // What the grammar reads off a node, computed once the graph is whole:
  // the literal texts when every value the node accepts is one fixed text (enums, constants,
  // booleans, null, unions of those); empty otherwise.
  const std::vector<std::string>& literals() const { return literals_; }
  bool literal_only() const { return literal_only_; }
  // The bytes a value of the node can start with (white space excluded).
  const std::bitset<256>& starters() const { return starters_; }
  // Object nodes: each property name as a quoted JSON string, and the indices of required ones.
  const std::vector<std::string>& key_literals() const { return key_literals_; }
  const std::vector<uint32_t>& required_indices() const { return required_indices_; }
  // Object nodes: the index of a property by its (unescaped) name.
  std::optional<uint32_t> property_index(std::string_view name) const;
  // AnyOf nodes: the members with nested unions spliced in, each node once, in schema order:
  // what a value of the union is read as. None of them is a union.
  const std::vector<const SchemaNode*>& alternatives() const { return alternatives_; }

 private:
  friend class SchemaGraph;

  explicit SchemaNode(Kind kind) : kind_(std::move(kind)) {}
  // A node whose members are whole: derives what the grammar reads at once.
  static SchemaNode derived(Kind kind);
  // Everything but a union's: it needs its alternatives, which need the whole graph.
  void derive_local();
  void derive_union(std::vector<const SchemaNode*> alternatives);
  void set_literals(std::vector<std::string> literals);

  Kind kind_;
  std::vector<std::string> literals_;
  bool literal_only_ = false;
  std::bitset<256> starters_;
  std::vector<std::string> key_literals_;
  std::vector<uint32_t> required_indices_;
  std::vector<const SchemaNode*> alternatives_;
};

// The compact JSON text of a value: no white space, members in stored order, strings escaped
// as the JSON writer escapes them.
std::string literal_bytes(const Json& value);

// How large a schema may be and still be enforced. Each bound keeps what one output token
// costs (the constraint steps copies of its grammar through many tokens' bytes) and what
// compiling costs within a fixed amount, whatever the schema: over any of them the schema is
// refused before more is built.
struct SchemaLimits {
  uint32_t subschemas = 20000;              // schema objects compiled (a definition counts once)
  uint64_t literal_bytes = 1u << 20;        // property names, enum values and constants, quoted
  uint32_t literals_per_choice = 16384;     // enum values, the properties of one object
  uint32_t alternatives_per_byte = 256;     // a union's members that may begin with one byte
  uint32_t alternatives_total = 100000;     // the members of every union, nested ones spliced in
};

struct SchemaError {
  enum class Kind : uint8_t { NotAnObject, WrongType, EmptyEnum, EmptyUnion, UnresolvedRef, Unsupported, TooLarge };
  Kind kind;
  std::string keyword;   // WrongType, Unsupported; the reference for UnresolvedRef; what is over for TooLarge
  std::string expected;  // WrongType

  static SchemaError not_an_object() { return {Kind::NotAnObject, {}, {}}; }
  static SchemaError wrong_type(std::string keyword, std::string expected) {
    return {Kind::WrongType, std::move(keyword), std::move(expected)};
  }
  static SchemaError empty_enum() { return {Kind::EmptyEnum, {}, {}}; }
  static SchemaError empty_union() { return {Kind::EmptyUnion, {}, {}}; }
  static SchemaError unresolved_ref(std::string reference) { return {Kind::UnresolvedRef, std::move(reference), {}}; }
  static SchemaError unsupported(std::string keyword) { return {Kind::Unsupported, std::move(keyword), {}}; }
  // `what`: the part of the schema over its limit, with the limit ("more than 20000 subschemas").
  static SchemaError too_large(std::string what) { return {Kind::TooLarge, std::move(what), {}}; }

  std::string display() const;
};

// The refusals of a schema over each of its limits.
SchemaError too_many_subschemas(const SchemaLimits& limits);
SchemaError too_much_text(const SchemaLimits& limits);
SchemaError too_many_texts(const SchemaLimits& limits);
SchemaError too_many_alternatives(const SchemaLimits& limits);
SchemaError too_many_union_members(const SchemaLimits& limits);

// A compiled schema: every node it made, and its root. Nodes point at each other, so a graph
// is neither copied nor moved once built; it is shared behind a pointer.
class SchemaGraph {
 public:
  SchemaGraph() = default;
  SchemaGraph(const SchemaGraph&) = delete;
  SchemaGraph& operator=(const SchemaGraph&) = delete;

  const SchemaNode& root() const { return *root_; }
  // The nodes the graph owns (the shared unconstrained ones are not counted).
  size_t node_count() const { return nodes_.size(); }

  // For the compiler: a node whose derived values wait for finish().
  SchemaNode& add(SchemaNode::Kind kind) { return nodes_.emplace_back(SchemaNode(std::move(kind))); }
  // For the compiler, once every node is added: edges to the stand-ins of `forward` are sent
  // on to what each stands for, unions are spliced and what the grammar reads is derived,
  // within `limits`; `text_bytes` is what the schema's own texts already take of them.
  using Forward = std::vector<std::pair<const SchemaNode*, const SchemaNode*>>;
  common::Result<void, SchemaError> finish(const SchemaNode* root, const Forward& forward, const SchemaLimits& limits,
                                           uint64_t text_bytes);

 private:
  std::deque<SchemaNode> nodes_;
  const SchemaNode* root_ = nullptr;
};

}  // namespace tessel::server::constraint_json::schema
