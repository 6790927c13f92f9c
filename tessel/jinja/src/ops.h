#pragma once
// Operations on values with Python's semantics, shared by the interpreter and the built-ins.

#include <optional>
#include <string_view>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

JResult<ValueList> iterate(const Value& v);
JResult<Value> get_attr(const Value& obj, std::string_view name);
JResult<Value> get_item(const Value& obj, const Value& key);
JResult<Value> slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
JResult<Value> binary_op(std::string_view op, const Value& a, const Value& b);
JResult<bool> less_than(const Value& a, const Value& b);
JResult<bool> contains(const Value& container, const Value& item);
JResult<int64_t> length_of(const Value& v);
// Python's printf-style `format % args` for %s, %r, %d, %i, %f (with flags, width and precision)
// and %%; `args` is one value or a list of them.
JResult<Value> percent_format(const std::string& format, const Value& args);
// The text a value is looked up by in a string-keyed map.
std::string key_text(const Value& key);

// The key written as digits after a dot (`xs.0`, `map(attribute='items.0')`): an integer when it
// fits 64 bits, else the digits themselves as text (which then index no list or string, as a
// too-large index would not, and find a map entry under the same digits).
Value integer_key(std::string_view digits);

// A float as an integer, truncated towards zero. Integers are 64-bit here (Python's are
// unbounded): values beyond that range saturate at its ends. NaN has no integer value.
std::optional<int64_t> float_to_int(double v);

// Integers are 64-bit here (Python's are unbounded): a result beyond that range is an
// "invalid operation" error naming the operation, never a wrapped or undefined value.
JinjaError integer_overflow(std::string_view operation);

}  // namespace tessel::jinja
