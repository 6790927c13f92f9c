#pragma once
// A compiled JSON Schema: a tree of nodes the schema grammar enforces byte by byte, and the
// errors the compiler refuses a schema with.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/constraint_json/json_lexer.h"

namespace tessel::server::constraint_json::schema {

using Json = nlohmann::ordered_json;

class SchemaNode;
using NodePtr = std::shared_ptr<const SchemaNode>;

class SchemaNode {
 public:
  struct Object {
    std::vector<std::pair<std::string, NodePtr>> properties;  // in schema order
    std::vector<std::string> required;
    bool additional = false;  // undeclared keys allowed (their values are not checked)
  };
  struct Array {
    std::optional<uint64_t> min_items;
    std::optional<uint64_t> max_items;
    NodePtr items;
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
    std::vector<NodePtr> members;
  };
  struct Any {};
  using Kind = std::variant<Object, Array, String, Number, Boolean, Null, Const, AnyOf, Any>;

  static NodePtr make(Kind kind);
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

  // What the grammar reads off a node, computed once when the node is made:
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

 private:
  explicit SchemaNode(Kind kind);

  Kind kind_;
  std::vector<std::string> literals_;
  bool literal_only_ = false;
  std::bitset<256> starters_;
  std::vector<std::string> key_literals_;
  std::vector<uint32_t> required_indices_;
};

// The compact JSON text of a value: no white space, members in stored order, strings escaped
// as the JSON writer escapes them.
std::string literal_bytes(const Json& value);

struct SchemaError {
  enum class Kind : uint8_t { NotAnObject, WrongType, EmptyEnum, EmptyUnion, UnresolvedRef, Unsupported };
  Kind kind;
  std::string keyword;   // WrongType, Unsupported; the reference for UnresolvedRef
  std::string expected;  // WrongType

  static SchemaError not_an_object() { return {Kind::NotAnObject, {}, {}}; }
  static SchemaError wrong_type(std::string keyword, std::string expected) {
    return {Kind::WrongType, std::move(keyword), std::move(expected)};
  }
  static SchemaError empty_enum() { return {Kind::EmptyEnum, {}, {}}; }
  static SchemaError empty_union() { return {Kind::EmptyUnion, {}, {}}; }
  static SchemaError unresolved_ref(std::string reference) { return {Kind::UnresolvedRef, std::move(reference), {}}; }
  static SchemaError unsupported(std::string keyword) { return {Kind::Unsupported, std::move(keyword), {}}; }

  std::string display() const;
};

}  // namespace tessel::server::constraint_json::schema
