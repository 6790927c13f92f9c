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

}  // namespace tessel::jinja
