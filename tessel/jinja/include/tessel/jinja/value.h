#pragma once
// Values of our Jinja2-compatible template engine and the error it reports. Values follow
// Python's rules as Jinja2 templates expect them (truthiness, printing, comparisons).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tessel::jinja {

struct JinjaError {
  std::string kind;    // "invalid operation", "unknown method", "syntax error", ...
  std::string detail;
  std::string template_name;
  int line = 0;

  static JinjaError make(std::string kind, std::string detail) { return {std::move(kind), std::move(detail), {}, 0}; }
  // "kind: detail (in name:line)".
  std::string display() const;
};

template <class T>
using JResult = common::Result<T, JinjaError>;

class Value;
using ValueList = std::vector<Value>;
struct ValueMap;
struct CallArgs;

using NativeFunction = std::function<JResult<Value>(const CallArgs& args)>;

class Value {
 public:
  enum class Kind : uint8_t { Undefined, None, Bool, Int, Float, String, List, Map, Callable };

  Value() = default;  // undefined
  static Value none() { Value v; v.data_ = nullptr; return v; }
  Value(bool b) : data_(b) {}                                   // NOLINT
  Value(int v) : data_(int64_t{v}) {}                           // NOLINT
  Value(int64_t v) : data_(v) {}                                // NOLINT
  Value(double v) : data_(v) {}                                 // NOLINT
  // Strings, lists and maps are shared, never copied, between values. Building one during a
  // render spends from that render's budget (see tessel/jinja/render_budget.h).
  Value(std::string s);                                         // NOLINT
  Value(const char* s) : Value(std::string(s)) {}               // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}          // NOLINT
  Value(ValueList list);                                        // NOLINT
  Value(std::shared_ptr<ValueMap> map);                         // NOLINT
  static Value function(NativeFunction fn) {
    Value v;
    v.data_ = std::make_shared<NativeFunction>(std::move(fn));
    return v;
  }

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested lists and maps apart one level at a time: a value nested a million levels
  // deep (a loop can build one) must not recurse a million levels deep to go away.
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_callable() const { return kind() == Kind::Callable; }

  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return is_bool() ? (as_bool() ? 1 : 0) : std::get<int64_t>(data_); }
  double as_double() const { return is_float() ? std::get<double>(data_) : static_cast<double>(as_int()); }
  const std::string& as_string() const { return *std::get<std::shared_ptr<const std::string>>(data_); }
  const ValueList& as_list() const { return *std::get<std::shared_ptr<ValueList>>(data_); }
  ValueMap& as_map() const { return *std::get<std::shared_ptr<ValueMap>>(data_); }
  const NativeFunction& as_function() const { return *std::get<std::shared_ptr<NativeFunction>>(data_); }

  // Python truthiness; undefined is false.
  bool truthy() const;
  // What {{ value }} prints (Python str(); undefined prints nothing). Lists and maps nested
  // deeper than kMaxPrintDepth print their deeper levels as "[...]" and "{...}".
  std::string to_output() const;
  // Python repr(), used inside printed lists and maps.
  std::string repr() const;
  // Python-style type name for error texts.
  const char* type_name() const;

  // Python ==. Lists and maps nested deeper than kMaxPrintDepth compare unequal there.
  bool equals(const Value& other) const;

  // Whether both values are the same shared string, list, map or function.
  bool same_object(const Value& other) const;

 private:
  void append_output(std::string& out, bool as_repr, int depth) const;
  bool equals_at(const Value& other, int depth) const;
  void take_nested(std::vector<Value>& out);

  std::variant<std::monostate, std::nullptr_t, bool, int64_t, double, std::shared_ptr<const std::string>,
               std::shared_ptr<ValueList>, std::shared_ptr<ValueMap>, std::shared_ptr<NativeFunction>>
      data_;
};

// Levels of nested lists and maps that printing and comparing follow.
inline constexpr int kMaxPrintDepth = 256;

// A string-keyed map that keeps insertion order. Namespaces are maps that templates may assign to.
struct ValueMap {
  std::vector<std::pair<std::string, Value>> entries;
  bool is_namespace = false;

  const Value* find(std::string_view key) const;
  void set(std::string key, Value value);
};

inline Value make_map(std::vector<std::pair<std::string, Value>> entries = {}) {
  auto m = std::make_shared<ValueMap>();
  m->entries = std::move(entries);
  return Value(std::move(m));
}

struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;

  const Value* kwarg(std::string_view name) const {
    for (const auto& [k, v] : kwargs)
      if (k == name) return &v;
    return nullptr;
  }
  // The argument at `index`, else the keyword `name`, else undefined.
  Value get(size_t index, std::string_view name) const {
    if (index < args.size()) return args[index];
    if (const Value* v = kwarg(name)) return *v;
    return Value();
  }
};

// Python repr of a float (shortest round-trip digits, ".0" for integral values, exponent form
// outside 1e-4..1e16).
std::string python_float_repr(double v);

// The characters of a string, as views into it, for indexing and slicing. Spends from the
// render's budget first and gives nothing once it is spent (the render then fails).
std::vector<std::string_view> utf8_chars(std::string_view s);
// Characters in a string, counted as utf8_chars splits them.
size_t utf8_char_count(std::string_view s);
// Where character `index` starts (the string's length when it has fewer characters).
size_t utf8_char_offset(std::string_view s, size_t index);

}  // namespace tessel::jinja
