#include "tessel/server/constraint_json/schema/types.h"

#include "common/json_write.h"

namespace tessel::server::constraint_json::schema {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::bitset<256> digits_and_minus() {
  std::bitset<256> s;
  for (char c = '0'; c <= '9'; ++c) s.set(static_cast<uint8_t>(c));
  s.set('-');
  return s;
}

}  // namespace

std::string literal_bytes(const Json& value) { return common::json::dump(value); }

NodePtr SchemaNode::make(Kind kind) { return NodePtr(new SchemaNode(std::move(kind))); }

SchemaNode::SchemaNode(Kind kind) : kind_(std::move(kind)) {
  const auto set_literals = [&](std::vector<std::string> literals) {
    literal_only_ = true;
    literals_ = std::move(literals);
    for (const auto& l : literals_)
      if (!l.empty()) starters_.set(static_cast<uint8_t>(l.front()));
  };
  std::visit(Overloaded{
                 [&](const Object& o) {
                   starters_.set('{');
                   for (const auto& [name, node] : o.properties) key_literals_.push_back(literal_bytes(name));
                   for (const auto& name : o.required)
                     if (auto i = property_index(name)) required_indices_.push_back(*i);
                 },
                 [&](const Array&) { starters_.set('['); },
                 [&](const String& s) {
                   if (!s.enum_values) {
                     starters_.set('"');
                     return;
                   }
                   std::vector<std::string> literals;
                   for (const auto& v : *s.enum_values) literals.push_back(literal_bytes(v));
                   set_literals(std::move(literals));
                 },
                 [&](const Number&) { starters_ = digits_and_minus(); },
                 [&](const Boolean&) { set_literals({"true", "false"}); },
                 [&](const Null&) { set_literals({"null"}); },
                 [&](const Const& c) { set_literals({literal_bytes(c.value)}); },
                 [&](const AnyOf& a) {
                   bool all_literal = !a.members.empty();
                   std::vector<std::string> literals;
                   for (const auto& m : a.members) {
                     starters_ |= m->starters();
                     all_literal = all_literal && m->literal_only();
                     if (all_literal) literals.insert(literals.end(), m->literals().begin(), m->literals().end());
                   }
                   if (all_literal) set_literals(std::move(literals));
                 },
                 [&](const Any&) {
                   starters_ = digits_and_minus();
                   for (char c : std::string_view("{[\"tfn")) starters_.set(static_cast<uint8_t>(c));
                 },
             },
             kind_);
}

std::optional<uint32_t> SchemaNode::property_index(std::string_view name) const {
  const auto* o = as<Object>();
  if (!o) return std::nullopt;
  for (size_t i = 0; i < o->properties.size(); ++i)
    if (o->properties[i].first == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

const SchemaNode& SchemaNode::any() {
  static const NodePtr node = make(Any{});
  return *node;
}

const SchemaNode& SchemaNode::any_string() {
  static const NodePtr node = make(String{});
  return *node;
}

const SchemaNode& SchemaNode::any_number() {
  static const NodePtr node = make(Number{false});
  return *node;
}

const SchemaNode& SchemaNode::any_boolean() {
  static const NodePtr node = make(Boolean{});
  return *node;
}

const SchemaNode& SchemaNode::any_null() {
  static const NodePtr node = make(Null{});
  return *node;
}

const SchemaNode& SchemaNode::any_array() {
  static const NodePtr node = make(Array{std::nullopt, std::nullopt, make(Any{})});
  return *node;
}

const SchemaNode& SchemaNode::any_object() {
  static const NodePtr node = make(Object{{}, {}, true});
  return *node;
}

std::string SchemaError::display() const {
  switch (kind) {
    case Kind::NotAnObject:
      return "schema must be a JSON object";
    case Kind::WrongType:
      return "`" + keyword + "` must be " + expected;
    case Kind::EmptyEnum:
      return "`enum` must be a non-empty array";
    case Kind::EmptyUnion:
      return "`oneOf`/`anyOf` must be a non-empty array";
    case Kind::UnresolvedRef:
      return "unresolvable `$ref`: `" + keyword +
             "` (only local `#/$defs/...` and `#/definitions/...` are supported)";
    case Kind::Unsupported:
      return "schema keyword `" + keyword +
             "` is not supported in strict mode (tessel cannot enforce it; resubmit with strict=false to accept a "
             "degraded constraint)";
  }
  return {};
}

}  // namespace tessel::server::constraint_json::schema
