#pragma once
// The methods Python gives strings, lists and maps, as templates call them (`text.strip()`,
// `message.get('name')`, `tools.count(x)`): the ones that leave their receiver as it was. Those
// that change a list or map in place (append, pop, update, ...) are refused, as Jinja2's
// immutable sandbox refuses them: published chat templates are written against that sandbox.

#include <optional>
#include <string_view>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

using MethodFn = JResult<Value> (*)(const Value& receiver, const CallArgs& args);

// The method `name` of the receiver's type; none when the type has no such method. Namespaces
// have attributes only.
MethodFn find_method(const Value& receiver, std::string_view name);

// Whether `name` is one of the methods that change a list or a map in place.
bool is_mutating_method(const Value& receiver, std::string_view name);

// `receiver.name` as an attribute: the method bound to its receiver, or none.
std::optional<Value> bound_method(const Value& receiver, std::string_view name);

// The error for calling a method that would change its receiver.
JinjaError unsafe_method(const Value& receiver, std::string_view name);

}  // namespace tessel::jinja
