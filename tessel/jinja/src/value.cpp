/*
 * Builds, destroys, compares and prints the values templates work on, charging the current
 * RenderBudget for much of it. Strings, lists and maps sit behind shared pointers, so several
 * values can share a container and a container can even hold itself; same_object tests for that
 * sharing. Printing and comparing containers recurse down to kMaxPrintDepth and give up once the
 * budget is exhausted, so their results count only while the render is within it. The last
 * functions step through UTF-8 text, turning characters into byte offsets.
 */
#include "tessel/jinja/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"
#include "tessel/jinja/render_budget.h"

namespace tessel::jinja {

// What a built string, list element or map entry costs beyond its bytes (allocation, bookkeeping).
constexpr uint64_t kSlotUnits = 32;

Value::Value(std::string s) {
  RenderBudget::spend(s.size() + kSlotUnits);
  data_ = std::make_shared<const std::string>(std::move(s));
}

Value::Value(ValueList list) {
  RenderBudget::spend(list.size() * kSlotUnits);
  data_ = std::make_shared<ValueList>(std::move(list));
}

// The map is shared, without copying its entries; a null pointer is accepted and costs nothing.
Value::Value(std::shared_ptr<ValueMap> map) {
  if (map) RenderBudget::spend(map->entries.size() * kSlotUnits);
  data_ = std::move(map);
}

// Takes nested containers apart with a work list instead of letting destructors recurse, which
// would overflow the stack for very deep lists. A container popped from pending hands over its own
// nested ones before it dies, so little is left for its destructor to do.
Value::~Value() {
  if (kind() != Kind::List && kind() != Kind::Map) return;
  std::vector<Value> pending;
  take_nested(pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    next.take_nested(pending);
  }
}

// Moves out the lists and maps this value alone holds, leaving only flat values to destroy.
void Value::take_nested(std::vector<Value>& out) {
  auto nested = [](const Value& v) { return v.kind() == Kind::List || v.kind() == Kind::Map; };
  if (auto* list = std::get_if<std::shared_ptr<ValueList>>(&data_)) {
    // With other owners the container lives on and must keep its items; the last owner takes it
    // apart. The null test covers a value whose pointer has been moved away.
    if (!*list || list->use_count() != 1) return;
    for (Value& item : **list)
      if (nested(item)) out.push_back(std::move(item));
  } else if (auto* map = std::get_if<std::shared_ptr<ValueMap>>(&data_)) {
    if (!*map || map->use_count() != 1) return;
    for (auto& entry : (*map)->entries)
      if (nested(entry.second)) out.push_back(std::move(entry.second));
  }
}

// Tells whether both share one allocation, not whether they are equal: two separately built 'a'
// strings give false, and so do numbers, even against themselves.
bool Value::same_object(const Value& other) const {
  if (data_.index() != other.data_.index()) return false;
  return std::visit(
      [&](const auto& mine) -> bool {
        using T = std::decay_t<decltype(mine)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const std::string>> ||
                      std::is_same_v<T, std::shared_ptr<ValueList>> || std::is_same_v<T, std::shared_ptr<ValueMap>> ||
                      std::is_same_v<T, std::shared_ptr<NativeFunction>>)
          return mine == std::get<T>(other.data_);
        else
          return false;
      },
      data_);
}

std::string JinjaError::display() const {
  std::string out = kind;
  if (!detail.empty()) out += ": " + detail;
  if (line > 0) out += " (in " + (template_name.empty() ? std::string("template") : template_name) + ":" + std::to_string(line) + ")";
  return out;
}

// Null means no such key. Otherwise the pointer leads into entries, not to a copy, so it must not
// outlive the map.
const Value* ValueMap::find(std::string_view key) const {
  RenderBudget::spend(entries.size());  // a linear search: maps from request JSON can be large
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// Overwriting keeps the key's place and a new key goes last, so entries stay in insertion order
// and set never adds a duplicate. Only a new key is charged for its bytes and slot.
void ValueMap::set(std::string key, Value value) {
  RenderBudget::spend(entries.size());
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  RenderBudget::spend(key.size() + kSlotUnits);
  entries.emplace_back(std::move(key), std::move(value));
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    // NaN differs from 0.0 and so counts as true; -0.0 counts as false.
    case Kind::Float: return as_double() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Map: return !as_map().entries.empty();
    case Kind::Callable: return true;
  }
  return false;
}

// Takes the shortest digits that read back as the same double, then places the point itself. Plain
// notation covers exponents from -4 to 15, so 1e15 gives '1000000000000000.0' and 1e16 gives
// '1e+16'.
std::string python_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX"
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // 0.00012 has the digits 12 and exponent -4, so 3 zeros go in front of them.
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      // 1234.5 has the digits 12345 and exponent 3, so the point follows the 4th digit.
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  }
  return negative ? "-" + out : out;
}

static std::string string_repr(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos, has_double = s.find('"') != std::string::npos;
  // Single quotes are used unless the text has a single quote and no double one; with both, the
  // single ones are escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned, so bytes from 0x80 up do not compare as below 0x20; UTF-8 sequences pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string Value::repr() const {
  std::string out;
  append_output(out, true, 0);
  return out;
}

// Only the outermost value prints plainly; strings inside containers are printed with as_repr true
// and get quotes, as in ['a'].
std::string Value::to_output() const {
  std::string out;
  append_output(out, false, 0);
  return out;
}

// Printing spends from the render's budget as it goes and stops once it is spent: a list that
// holds itself many times over (lists share their items) can print as exabytes. The render then
// fails at its next step, so the cut text is never shown.
void Value::append_output(std::string& out, bool as_repr, int depth) const {
  switch (kind()) {
    case Kind::Undefined: return;
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += as_bool() ? "True" : "False"; return;
    case Kind::Int: out += std::to_string(as_int()); return;
    case Kind::Float: out += python_float_repr(as_double()); return;
    case Kind::String:
      RenderBudget::spend(as_string().size());
      out += as_repr ? string_repr(as_string()) : as_string();
      return;
    case Kind::List: {
      if (depth >= kMaxPrintDepth) {
        out += "[...]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : as_list()) {
        if (RenderBudget::exhausted()) break;
        RenderBudget::spend(kStepUnits);  // printing an item costs about what a step does
        if (!first) out += ", ";
        first = false;
        v.append_output(out, true, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      if (depth >= kMaxPrintDepth) {
        out += "{...}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_map().entries) {
        if (RenderBudget::exhausted()) break;
        RenderBudget::spend(kStepUnits + k.size());
        if (!first) out += ", ";
        first = false;
        out += string_repr(k) + ": ";
        v.append_output(out, true, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::Callable: out += "<function>"; return;
  }
}

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Callable: return "function";
  }
  return "value";
}

bool Value::equals(const Value& other) const { return equals_at(other, 0); }

// Numbers compare across kinds, so 1 equals 1.0. Containers that are not the same object count as
// different once depth reaches kMaxPrintDepth, which bounds the recursion. A false may also mean
// that the budget ran out.
bool Value::equals_at(const Value& other, int depth) const {
  if (is_number() && other.is_number()) {
    if ((is_float() || other.is_float())) return as_double() == other.as_double();
    return as_int() == other.as_int();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String:
      if (same_object(other)) return true;
      RenderBudget::spend(std::min(as_string().size(), other.as_string().size()));
      return as_string() == other.as_string();
    case Kind::List: {
      // Sharing settles it without a walk, which matters for a list that holds itself.
      if (same_object(other)) return true;
      const auto &a = as_list(), &b = other.as_list();
      if (a.size() != b.size() || depth >= kMaxPrintDepth) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        RenderBudget::spend(kElementUnits);
        if (RenderBudget::exhausted() || !a[i].equals_at(b[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (same_object(other)) return true;
      const auto &a = as_map(), &b = other.as_map();
      if (a.entries.size() != b.entries.size() || depth >= kMaxPrintDepth) return false;
      // With equal sizes and distinct keys, finding each key of a in b is enough, so order does
      // not matter.
      for (const auto& [k, v] : a.entries) {
        RenderBudget::spend(kElementUnits * (1 + b.entries.size()));
        const Value* o = b.find(k);
        if (RenderBudget::exhausted() || !o || !v.equals_at(*o, depth + 1)) return false;
      }
      return true;
    }
    case Kind::Callable: return same_object(other);
    // Bool, Int and Float have no case here: two of them can be equal only through the number
    // branch above.
    default: return false;
  }
}

// The views point into s and last only as long as its bytes. An exhausted budget gives an empty
// result even for a text that is not empty, so a caller that must tell these apart checks the
// budget afterwards.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  std::vector<std::string_view> out;
  RenderBudget::spend(s.size() * sizeof(std::string_view));
  if (RenderBudget::exhausted()) return out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = common::utf8_lead_length(static_cast<unsigned char>(s[pos]));
    if (pos + len > s.size()) len = s.size() - pos;
    out.emplace_back(s.substr(pos, len));
    pos += len;
  }
  return out;
}

// Index 2 in 'aéb' gives 1 + 2 = 3. An index past the end gives the size, and the final min does
// the same when a last sequence cut short claims more bytes than remain.
size_t utf8_char_offset(std::string_view s, size_t index) {
  RenderBudget::spend(index);
  size_t pos = 0;
  for (size_t k = 0; k < index && pos < s.size(); ++k) pos += common::utf8_lead_length(static_cast<unsigned char>(s[pos]));
  return std::min(pos, s.size());
}

size_t utf8_char_count(std::string_view s) {
  RenderBudget::spend(s.size());
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); ++count) pos += common::utf8_lead_length(static_cast<unsigned char>(s[pos]));
  return count;
}

}  // namespace tessel::jinja
