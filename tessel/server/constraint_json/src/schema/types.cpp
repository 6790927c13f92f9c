/*
 * Works out for each schema node what the grammar asks while reading: the bytes a value can begin
 * with, the fixed texts it may be, and an object's keys as JSON text with the indices of the
 * required ones. derive_local does this for every kind but unions; derive_union builds on the
 * results of the alternatives, so those must be derived first. Both add to what the node already
 * holds, so a node is derived once. The shared any_ nodes are built on first use, and the
 * remaining functions word the errors for schemas that are refused.
 */
#include "tessel/server/constraint_json/schema/types.h"

#include <unordered_map>

#include "common/json_write.h"

namespace tessel::server::constraint_json::schema {
namespace {

// Lets derive_local give one lambda for each kind; a kind without a lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The bytes that can begin a JSON number; a plus sign and a decimal point cannot.
std::bitset<256> digits_and_minus() {
  std::bitset<256> s;
  for (char c = '0'; c <= '9'; ++c) s.set(static_cast<uint8_t>(c));
  s.set('-');
  return s;
}

}  // namespace

// The one spelling that the grammar matches byte for byte. A string keeps its quotes and escapes,
// so name becomes six bytes.
std::string literal_bytes(const Json& value) { return common::json::dump(value); }

// For nodes that stand outside a graph: SchemaGraph::finish derives only the nodes it owns.
SchemaNode SchemaNode::derived(Kind kind) {
  SchemaNode node(std::move(kind));
  node.derive_local();
  return node;
}

void SchemaNode::set_literals(std::vector<std::string> literals) {
  literal_only_ = true;
  literals_ = std::move(literals);
  for (const auto& l : literals_)
    if (!l.empty()) starters_.set(static_cast<uint8_t>(l.front()));
}

void SchemaNode::derive_local() {
  std::visit(Overloaded{
                 [&](const Object& o) {
                   starters_.set('{');
                   // By name at once: an object may hold thousands of properties.
                   std::unordered_map<std::string_view, uint32_t> index;
                   for (const auto& [name, node] : o.properties) {
                     // key_literals_ must stay parallel to properties, because step_key uses an
                     // index into one as an index into the other. The map's keys are views of the
                     // names in o.properties.
                     index.emplace(name, static_cast<uint32_t>(key_literals_.size()));
                     key_literals_.push_back(literal_bytes(name));
                   }
                   for (const auto& name : o.required)
                     if (auto i = index.find(name); i != index.end()) required_indices_.push_back(i->second);
                 },
                 [&](const Array&) { starters_.set('['); },
                 [&](const String& s) {
                   // With enum values the string becomes a choice of fixed texts: the grammar then
                   // reads it through a literal trie and does not look at s.length.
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
                 [&](const AnyOf&) {},
                 [&](const Any&) {
                   // Must agree with the first bytes that enter_value accepts for Any. When Any is
                   // an alternative of a union, a byte missing here would rule it out before it is
                   // tried.
                   starters_ = digits_and_minus();
                   for (char c : std::string_view("{[\"tfn")) starters_.set(static_cast<uint8_t>(c));
                 },
             },
             kind_);
}

// Expects alternatives that are derived already and are not unions themselves; SchemaGraph::finish
// splices nested ones in before the call.
void SchemaNode::derive_union(std::vector<const SchemaNode*> alternatives) {
  alternatives_ = std::move(alternatives);
  // An empty list does not count as all literal, which would make a choice without any text.
  bool all_literal = !alternatives_.empty();
  for (const SchemaNode* a : alternatives_) {
    starters_ |= a->starters();
    all_literal = all_literal && a->literal_only();
  }
  if (!all_literal) return;
  // One list of texts means one trie instead of a nested grammar for each alternative: the
  // constant 1 and a boolean together give 1, true and false.
  std::vector<std::string> literals;
  for (const SchemaNode* a : alternatives_) literals.insert(literals.end(), a->literals().begin(), a->literals().end());
  set_literals(std::move(literals));
}

// Takes the decoded name, not the quoted form kept in key_literals_, and returns the first match.
// A node that is no object has no properties and gives nullopt.
std::optional<uint32_t> SchemaNode::property_index(std::string_view name) const {
  const auto* o = as<Object>();
  if (!o) return std::nullopt;
  for (size_t i = 0; i < o->properties.size(); ++i)
    if (o->properties[i].first == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

// A function-local static is built once, on the first call, even when threads race for it, and
// keeps its address.
const SchemaNode& SchemaNode::any() {
  static const SchemaNode node = derived(Any{});
  return node;
}

// The address matters here: enter_value compares against it to tell a free string from a declared
// one.
const SchemaNode& SchemaNode::any_string() {
  static const SchemaNode node = derived(String{});
  return node;
}

const SchemaNode& SchemaNode::any_number() {
  static const SchemaNode node = derived(Number{false});
  return node;
}

const SchemaNode& SchemaNode::any_boolean() {
  static const SchemaNode node = derived(Boolean{});
  return node;
}

const SchemaNode& SchemaNode::any_null() {
  static const SchemaNode node = derived(Null{});
  return node;
}

// Calling any() here completes that node first, so it is destroyed after this one and the items
// pointer holds throughout.
const SchemaNode& SchemaNode::any_array() {
  static const SchemaNode node = derived(Array{std::nullopt, std::nullopt, &any()});
  return node;
}

const SchemaNode& SchemaNode::any_object() {
  // No declared properties and none required, with additional keys allowed: every key then leads
  // to a value of any kind.
  static const SchemaNode node = derived(Object{{}, {}, true});
  return node;
}

// What keyword holds depends on the kind: a schema keyword for WrongType, the reference itself for
// UnresolvedRef, and for TooLarge a phrase naming the limit.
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
    case Kind::TooLarge:
      return "schema is too large to enforce: " + keyword + "; simplify it";
  }
  return {};
}

SchemaError too_many_subschemas(const SchemaLimits& limits) {
  return SchemaError::too_large("more than " + std::to_string(limits.subschemas) +
                                " subschemas (a definition counts once, however often it is referred to)");
}

SchemaError too_much_text(const SchemaLimits& limits) {
  return SchemaError::too_large("property names, enum values and constants of more than " +
                                std::to_string(limits.literal_bytes) + " bytes in all");
}

SchemaError too_many_texts(const SchemaLimits& limits) {
  return SchemaError::too_large("a choice of more than " + std::to_string(limits.literals_per_choice) +
                                " fixed texts (the values of an `enum` or of a union of constants, or the "
                                "`properties` of one object)");
}

SchemaError too_many_alternatives(const SchemaLimits& limits) {
  return SchemaError::too_large("a union (`anyOf`, `oneOf`, `enum` or a `type` list) with more than " +
                                std::to_string(limits.alternatives_per_byte) +
                                " members that can begin with the same character");
}

// A union of three counts 3, and one that holds it beside one other member counts 4, so the two
// make 7 towards the total.
SchemaError too_many_union_members(const SchemaLimits& limits) {
  return SchemaError::too_large("unions with more than " + std::to_string(limits.alternatives_total) +
                                " members in all, nested unions counted in the ones that hold them");
}

}  // namespace tessel::server::constraint_json::schema
