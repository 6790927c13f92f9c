/*
 * Gives template operators, subscripts, slices, iteration and comparisons their Python meaning on
 * `Value`. Failures such as unsupported types, division by zero or overflow come back as error
 * results, while a missing item or attribute reads as undefined. Attribute and subscript reads
 * share a path: `get_item` falls back to `get_attr`, which asks methods.cpp for a bound method
 * before it looks at map keys. Map lookups here go through text keys made by `key_text`, or
 * through the attribute name itself. Larger work is charged to `RenderBudget` or followed by a
 * check of it, so a template that builds or scans too much stops with an error.
 */
#include "ops.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "methods.h"
#include "tessel/jinja/environment.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/strings.h"

namespace tessel::jinja {

// The one rule for turning a subscript into a map key. As keys are text, 1 and "1" address the
// same entry, and lookups must all come through here to agree on that.
std::string key_text(const Value& key) { return key.to_output(); }

// Gives an integer when the digits fit 64 bits, so "007" becomes 7. A longer number stays text
// without its leading zeros, so that its spellings with and without them give the same key. Empty
// input gives the text "0".
Value integer_key(std::string_view digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Both tests are needed: `from_chars` also succeeds when it stops early at a character that is
  // not a digit.
  if (ec == std::errc() && end == digits.data() + digits.size()) return Value(n);
  size_t nonzero = digits.find_first_not_of('0');
  return Value(nonzero == std::string_view::npos ? std::string("0") : std::string(digits.substr(nonzero)));
}

// Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. Values beyond the range, infinities
// included, go to the nearest limit, and only NaN gives none. Converting such values directly
// would be undefined behaviour in C++.
std::optional<int64_t> float_to_int(double v) {
  if (std::isnan(v)) return std::nullopt;
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 is itself a valid int64 and converts exactly.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

JinjaError integer_overflow(std::string_view operation) {
  return invalid_operation("integer overflow in " + std::string(operation) + ": the result is beyond 64 bits");
}

// Returns a new list, so a caller can go on looping whatever becomes of the source value.
// Undefined counts as empty, a map gives its keys, a string its characters; other kinds are
// errors.
JResult<ValueList> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return ValueList{};
    case Value::Kind::List:
      // Charged before the list is copied.
      TRY_VOID(RenderBudget::spend_checked(v.as_list().size() * kElementUnits));
      return v.as_list();
    case Value::Kind::Map: {
      TRY_VOID(RenderBudget::spend_checked(v.as_map().entries.size() * kElementUnits));
      ValueList keys;
      for (const auto& [k, _] : v.as_map().entries) keys.emplace_back(k);
      return keys;
    }
    case Value::Kind::String: {
      auto chars = utf8_chars(v.as_string());
      TRY_VOID(RenderBudget::check());
      ValueList out;
      out.reserve(chars.size());
      for (size_t i = 0; i < chars.size(); ++i) {
        out.emplace_back(chars[i]);
        // Looks at the budget after every 4096 characters (i = 4095, 8191, ...), so a huge text
        // can stop midway without paying for a check on each one.
        if (i % 4096 == 4095) TRY_VOID(RenderBudget::check());
      }
      return out;
    }
    default: return common::fail(invalid_operation(std::string(v.type_name()) + " is not iterable"));
  }
}

// As Python reads `obj.name`: a method of the object's type comes before a key of the same
// name (`tool.items` is the method even when the map has an "items" key), and a method that
// would change the object reads as undefined.
JResult<Value> get_attr(const Value& obj, std::string_view name) {
  if (obj.is_undefined())
    return common::fail(JinjaError::make("undefined value", "cannot read attribute '" + std::string(name) + "' of an undefined value"));
  // Methods come first, so a map key named like a method can be reached only by subscript:
  // `tool['items']` finds the key that `tool.items` hides.
  if (auto method = bound_method(obj, name)) return *method;
  // Has to come before the map lookup; otherwise `m.update` would read a key called "update"
  // instead of being undefined.
  if (is_mutating_method(obj, name)) return Value();
  if (obj.is_map()) {
    if (const Value* v = obj.as_map().find(name)) return *v;
  }
  return Value();
}

// -1 in a list of 3 becomes 2, while -5 becomes -2 and stays negative, so callers still have to
// check the range.
static int64_t normalise_index(int64_t i, int64_t n) { return i < 0 ? i + n : i; }

JResult<Value> get_item(const Value& obj, const Value& key) {
  if (obj.is_undefined())
    return common::fail(JinjaError::make("undefined value", "cannot subscript an undefined value"));
  // As Python reads `obj[key]`: the item first, then an attribute of that name.
  if (obj.is_map()) {
    if (const Value* v = obj.as_map().find(key_text(key))) return *v;
    // A string key that is not in the map may still name a method; any other missing key is
    // undefined.
    return key.is_string() ? get_attr(obj, key.as_string()) : Value();
  }
  // Strings and lists have no string keys, so such a subscript can only mean an attribute.
  if (key.is_string() && (obj.is_string() || obj.is_list())) return get_attr(obj, key.as_string());
  if ((obj.is_list() || obj.is_string()) && (key.is_int() || key.is_bool())) {
    if (obj.is_list()) {
      const auto& list = obj.as_list();
      int64_t i = normalise_index(key.as_int(), static_cast<int64_t>(list.size()));
      // An index out of range reads as undefined, where Python would raise an error.
      if (i < 0 || i >= static_cast<int64_t>(list.size())) return Value();
      return list[static_cast<size_t>(i)];
    }
    std::string_view text = obj.as_string();
    // The text is counted only for a negative index; a positive one avoids that walk.
    int64_t i = key.as_int() < 0 ? key.as_int() + static_cast<int64_t>(utf8_char_count(text)) : key.as_int();
    if (i < 0) return Value();
    size_t at = utf8_char_offset(text, static_cast<size_t>(i));
    TRY_VOID(RenderBudget::check());
    // An index past the last character shows up as an offset at the end of the text.
    if (at >= text.size()) return Value();
    // Cuts one whole character, however many bytes it has: index 1 of "añb" starts at byte 1 and
    // takes 2 bytes.
    return Value(text.substr(at, utf8_char_offset(text.substr(at), 1)));
  }
  return Value();
}

JResult<Value> slice(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
  auto as_opt = [](const Value& v) -> JResult<std::optional<int64_t>> {
    // Undefined and none both mean an omitted bound, as in `x[:2]`.
    if (v.is_undefined() || v.is_none()) return std::optional<int64_t>();
    if (!v.is_int() && !v.is_bool()) return common::fail(invalid_operation("slice indices must be integers"));
    return std::optional<int64_t>(v.as_int());
  };
  auto start = TRY(as_opt(start_v)), stop = TRY(as_opt(stop_v)), step_opt = TRY(as_opt(step_v));
  int64_t step = step_opt.value_or(1);
  if (step == 0) return common::fail(invalid_operation("slice step cannot be zero"));

  if (obj.is_string() && step == 1) {  // the usual slice, without splitting into characters
    std::string_view text = obj.as_string();
    int64_t n = static_cast<int64_t>(utf8_char_count(text));
    auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
      if (!v) return dflt;
      // Bounds outside the text are cut to it and never fail. "hello"[-3:] has n = 5, so b = -3 +
      // 5 = 2 and e = 5, which gives "llo".
      return std::clamp<int64_t>(*v < 0 ? *v + n : *v, 0, n);
    };
    int64_t b = clamp(start, 0), e = clamp(stop, n);
    // Also keeps `e - b` positive before it is cast to an unsigned size.
    if (b >= e) return Value("");
    size_t from = utf8_char_offset(text, static_cast<size_t>(b));
    size_t to = from + utf8_char_offset(text.substr(from), static_cast<size_t>(e - b));
    TRY_VOID(RenderBudget::check());
    return Value(text.substr(from, to - from));
  }
  static const ValueList no_items;
  // Points at an empty list until a real one is known, so the pointer is never null, even when a
  // string is sliced.
  const ValueList* items = &no_items;
  // Views into the text of `obj`, not copies; they are used only while `obj` is alive.
  std::vector<std::string_view> chars;
  bool is_string = obj.is_string();
  if (is_string) {
    chars = utf8_chars(obj.as_string());
    TRY_VOID(RenderBudget::check());
  } else if (obj.is_list()) {
    items = &obj.as_list();
    TRY_VOID(RenderBudget::spend_checked(items->size() * kElementUnits));
  } else if (obj.is_undefined() || obj.is_none()) {
    // Slicing undefined or none gives undefined instead of an error.
    return Value();
  } else {
    return common::fail(invalid_operation(std::string("cannot slice a ") + obj.type_name()));
  }
  int64_t n = static_cast<int64_t>(is_string ? chars.size() : items->size());
  // The limits depend on the direction. Going backward, the stop may be -1, one before the first
  // item, since the stop is excluded and item 0 must stay reachable.
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t i = *v < 0 ? *v + n : *v;
    if (step > 0) return std::clamp<int64_t>(i, 0, n);
    return std::clamp<int64_t>(i, -1, n - 1);
  };
  // An omitted bound returns its default untouched, so the -1 here means "before the first item",
  // whereas a -1 written in the template becomes n - 1. For three items and step -1: b = 2, e =
  // -1, visiting 2, 1, 0.
  int64_t b = clamp(start, step > 0 ? 0 : n - 1), e = clamp(stop, step > 0 ? n : -1);
  std::string out_s;
  ValueList out_l;
  for (int64_t i = b; step > 0 ? i < e : i > e;) {
    if (is_string) out_s += chars[static_cast<size_t>(i)];
    else out_l.push_back((*items)[static_cast<size_t>(i)]);
    if (__builtin_add_overflow(i, step, &i)) break;  // a step past either end of int64 is past the sequence
  }
  if (is_string) return Value(std::move(out_s));
  return Value(std::move(out_l));
}

// Builds the error only, naming both operand types; callers wrap it in `common::fail`.
static JinjaError unsupported(std::string_view op, const Value& a, const Value& b) {
  return invalid_operation("tried to use " + std::string(op) + " operator on unsupported types " + a.type_name() + " and " +
                           b.type_name());
}

JResult<Value> percent_format(const std::string& format, const Value& args) {
  // A list on the right takes the part of Python's tuple and supplies one value per directive:
  // "%s-%s" with [1, 2] gives "1-2". Any other value is the single argument.
  ValueList values = args.is_list() ? args.as_list() : ValueList{args};
  size_t next = 0;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    size_t j = i + 1;
    // Collects flags, width and precision for `snprintf`. The length modifier and conversion
    // letter are added below by the branch that also passes the argument, so the two always agree
    // in type. A "*" is not collected and ends up as an unsupported character.
    std::string directive = "%";
    while (j < format.size() && std::string_view("-+ 0#").find(format[j]) != std::string_view::npos) directive.push_back(format[j++]);
    while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) directive.push_back(format[j++]);
    if (j >= format.size()) return common::fail(invalid_operation("incomplete format"));
    char conv = format[j];
    // Moves to the conversion letter; the loop's increment then steps past it.
    i = j;
    // "%%" is settled before the argument check because it uses no value.
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= values.size()) return common::fail(invalid_operation("not enough arguments for format string"));
    const Value& v = values[next++];
    char buf[512];
    if (conv == 's' || conv == 'r') {
      std::string text = conv == 's' ? v.to_output() : v.repr();
      std::snprintf(buf, sizeof buf, (directive + "s").c_str(), text.c_str());
      out += text.size() >= sizeof buf - 1 ? text : std::string(buf);
    } else if (conv == 'd' || conv == 'i') {
      if (!v.is_number()) return common::fail(invalid_operation("%d format: a number is required"));
      // A float is truncated, so 3.9 prints as 3, and one beyond 64 bits prints as the nearest
      // limit.
      std::optional<int64_t> n = v.is_float() ? float_to_int(v.as_double()) : std::optional<int64_t>(v.as_int());
      if (!n) return common::fail(invalid_operation("%d format: cannot convert float NaN to integer"));
      // "lld" matches the cast to `long long`; "d" and "i" print alike.
      std::snprintf(buf, sizeof buf, (directive + "lld").c_str(), static_cast<long long>(*n));
      out += buf;
    } else if (conv == 'f' || conv == 'e' || conv == 'g') {
      if (!v.is_number()) return common::fail(invalid_operation("float format: a number is required"));
      std::snprintf(buf, sizeof buf, (directive + conv).c_str(), v.as_double());
      out += buf;
    } else {
      return common::fail(invalid_operation(std::string("unsupported format character '") + conv + "'"));
    }
  }
  // Values left over are an error only when they came from a list; a single value may go unused.
  if (next < values.size() && args.is_list())
    return common::fail(invalid_operation("not all arguments converted during string formatting"));
  return Value(std::move(out));
}

JResult<Value> binary_op(std::string_view op, const Value& a, const Value& b) {
  // Concatenation takes any types, since both sides are printed first, so it has to come before
  // the type checks.
  if (op == "~") return Value(a.to_output() + b.to_output());
  // With text on the left "%" means formatting, whatever stands on the right; the numeric
  // remainder comes much further down.
  if (op == "%" && a.is_string()) return percent_format(a.as_string(), b);
  bool numbers = a.is_number() && b.is_number();
  // One float operand makes the whole operation a float one. Only when both are integers is
  // overflow checked, and then it is an error rather than a wrapped result.
  bool any_float = a.is_float() || b.is_float();
  if (op == "+") {
    if (numbers && any_float) return Value(a.as_double() + b.as_double());
    if (numbers) {
      int64_t sum;
      if (__builtin_add_overflow(a.as_int(), b.as_int(), &sum)) return common::fail(integer_overflow("+"));
      return Value(sum);
    }
    if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
    if (a.is_list() && b.is_list()) {
      // Charged for both lists before either is copied.
      TRY_VOID(RenderBudget::spend_checked((a.as_list().size() + b.as_list().size()) * kElementUnits));
      ValueList out = a.as_list();
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value(std::move(out));
    }
    return common::fail(unsupported(op, a, b));
  }
  if (op == "-") {
    if (numbers && any_float) return Value(a.as_double() - b.as_double());
    if (numbers) {
      int64_t difference;
      if (__builtin_sub_overflow(a.as_int(), b.as_int(), &difference)) return common::fail(integer_overflow("-"));
      return Value(difference);
    }
    return common::fail(unsupported(op, a, b));
  }
  if (op == "*") {
    if (numbers && any_float) return Value(a.as_double() * b.as_double());
    if (numbers) {
      int64_t product;
      if (__builtin_mul_overflow(a.as_int(), b.as_int(), &product)) return common::fail(integer_overflow("*"));
      return Value(product);
    }
    // The sequence may stand on either side, so `3 * "ab"` works like `"ab" * 3`. With two
    // sequences the left one is chosen, the other fails the integer test below, and the operator
    // is reported as unsupported.
    const Value* seq = a.is_string() || a.is_list() ? &a : b.is_string() || b.is_list() ? &b : nullptr;
    const Value* count = seq == &a ? &b : &a;
    if (seq && (count->is_int() || count->is_bool())) {
      // A negative count gives an empty result, as in Python.
      int64_t times = std::max<int64_t>(0, count->as_int());
      // Bytes per repetition; a list is weighed by the size of its `Value` slots, not by what they
      // hold.
      size_t unit = seq->is_string() ? seq->as_string().size() : seq->as_list().size() * sizeof(Value);
      // A template has no business building values this large; refuse rather than exhaust memory.
      if (unit > 0 && static_cast<uint64_t>(times) > kMaxBuiltBytes / unit)
        return common::fail(invalid_operation("repetition result is too large"));
      TRY_VOID(RenderBudget::spend_checked(static_cast<uint64_t>(times) * unit));
      if (seq->is_string()) {
        const size_t total = seq->as_string().size() * static_cast<size_t>(times);
        std::string out;
        out.reserve(total);
        // An empty text must be kept out, because doubling it would never end. For "ab" times 5
        // the total is 10: the text grows 2, 4, 8, then its first 2 bytes are added. What remains
        // is less than the current length, so the text can always supply it.
        if (total > 0) {
          out = seq->as_string();
          while (out.size() * 2 <= total) out.append(out);  // doubling: a few large copies
          out.append(out, 0, total - out.size());
        }
        return Value(std::move(out));
      }
      ValueList out;
      out.reserve(seq->as_list().size() * static_cast<size_t>(times));
      for (int64_t i = 0; i < times; ++i) out.insert(out.end(), seq->as_list().begin(), seq->as_list().end());
      return Value(std::move(out));
    }
    return common::fail(unsupported(op, a, b));
  }
  // Everything below relies on this: both operands are numbers from here on.
  if (!numbers) return common::fail(unsupported(op, a, b));
  if (op == "/") {
    if (b.as_double() == 0.0) return common::fail(invalid_operation("division by zero"));
    // Always a float, even for two integers: 7 / 2 gives 3.5.
    return Value(a.as_double() / b.as_double());
  }
  if (op == "//") {
    if (b.as_double() == 0.0) return common::fail(invalid_operation("division by zero"));
    if (any_float) return Value(std::floor(a.as_double() / b.as_double()));
    int64_t x = a.as_int(), y = b.as_int();
    if (y == -1) {  // the one quotient that can leave the range, and a trap in hardware
      if (x == std::numeric_limits<int64_t>::min()) return common::fail(integer_overflow("//"));
      return Value(-x);
    }
    int64_t q = x / y;
    // C++ truncates toward zero while Python rounds down. For -7 // 2 the quotient is -3 with a
    // remainder and differing signs, so it becomes -4.
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return Value(q);
  }
  if (op == "%") {
    if (b.as_double() == 0.0) return common::fail(invalid_operation("division by zero"));
    if (any_float) {
      double r = std::fmod(a.as_double(), b.as_double());
      // `fmod` takes the sign of the dividend, Python that of the divisor, so a remainder of the
      // wrong sign is shifted by one divisor.
      if (r != 0 && ((r < 0) != (b.as_double() < 0))) r += b.as_double();
      return Value(r);
    }
    if (b.as_int() == -1) return Value(int64_t{0});  // INT64_MIN % -1 traps in hardware
    int64_t r = a.as_int() % b.as_int();
    // The same correction for integers: -7 % 3 leaves -1 and becomes 2, while 7 % -3 leaves 1 and
    // becomes -2.
    if (r != 0 && ((r < 0) != (b.as_int() < 0))) r += b.as_int();
    return Value(r);
  }
  if (op == "**") {
    // A negative exponent goes to `std::pow` even for integers, so 2 ** -1 gives 0.5.
    if (!any_float && b.as_int() >= 0) {
      int64_t result = 1, base = a.as_int();
      for (int64_t exponent = b.as_int();;) {  // square and multiply
        if ((exponent & 1) && __builtin_mul_overflow(result, base, &result)) return common::fail(integer_overflow("**"));
        exponent >>= 1;
        // Leaves before squaring once more, because a square nobody needs could overflow and fail
        // a valid result: 2 ** 62 ends with base 2^32, whose square does not fit. For 3 ** 5 the
        // result goes 3, then 243, with the base at 3, 9, 81.
        if (exponent == 0) break;
        if (__builtin_mul_overflow(base, base, &base)) return common::fail(integer_overflow("**"));
      }
      return Value(result);
    }
    return Value(std::pow(a.as_double(), b.as_double()));
  }
  return common::fail(invalid_operation("unknown operator " + std::string(op)));
}

// `depth` counts the nested lists entered so far, which bounds the recursion.
static JResult<bool> less_than_at(const Value& a, const Value& b, int depth) {
  TRY_VOID(RenderBudget::spend_checked(kElementUnits));
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.as_double() < b.as_double();
    return a.as_int() < b.as_int();
  }
  if (a.is_string() && b.is_string()) {
    // A comparison reads at most the shorter text, so that is what it costs.
    TRY_VOID(RenderBudget::spend_checked(std::min(a.as_string().size(), b.as_string().size())));
    // Compares bytes, which for UTF-8 gives the same order as comparing code points.
    return a.as_string() < b.as_string();
  }
  if (a.is_list() && b.is_list()) {
    if (depth >= kMaxPrintDepth) return common::fail(invalid_operation("cannot compare lists nested this deeply"));
    const auto &x = a.as_list(), &y = b.as_list();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      TRY_VOID(RenderBudget::spend_checked(kElementUnits));
      // The first pair that differs decides: [1, 2, 9] is less than [1, 3]. If no pair differs,
      // the shorter list is less.
      if (x[i].equals(y[i])) continue;
      return less_than_at(x[i], y[i], depth + 1);
    }
    return x.size() < y.size();
  }
  return common::fail(invalid_operation(std::string("cannot compare ") + a.type_name() + " and " + b.type_name()));
}

JResult<bool> less_than(const Value& a, const Value& b) { return less_than_at(a, b, 0); }

JResult<bool> contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::String:
      if (!item.is_string())
        return common::fail(invalid_operation("'in <string>' requires string as left operand"));
      TRY_VOID(RenderBudget::spend_checked(container.as_string().size()));
      return find_text(container.as_string(), item.as_string()) != std::string::npos;
    case Value::Kind::List:
      for (const auto& v : container.as_list()) {
        TRY_VOID(RenderBudget::spend_checked(kElementUnits));
        if (v.equals(item)) return true;
      }
      return false;
    // Tests keys, not values, by the same text rule as a subscript, so `1 in m` and `m[1]` agree.
    case Value::Kind::Map: return container.as_map().find(key_text(item)) != nullptr;
    // Nothing is in an undefined value, which fits `iterate` treating it as empty.
    case Value::Kind::Undefined: return false;
    default: return common::fail(invalid_operation(std::string(container.type_name()) + " is not a container"));
  }
}

// Texts are measured in characters, so "ñ" has length 1 although it takes two bytes. Undefined has
// length 0, while numbers and none are errors.
JResult<int64_t> length_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return static_cast<int64_t>(utf8_char_count(v.as_string()));
    case Value::Kind::List: return static_cast<int64_t>(v.as_list().size());
    case Value::Kind::Map: return static_cast<int64_t>(v.as_map().entries.size());
    case Value::Kind::Undefined: return int64_t{0};
    default: return common::fail(invalid_operation(std::string(v.type_name()) + " has no length"));
  }
}

}  // namespace tessel::jinja
