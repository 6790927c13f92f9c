/*
 * Writes template values as JSON text laid out like Python's json.dumps, and turns parsed JSON
 * into template values. The filter first reads its arguments into a JsonStyle, and a writer then
 * walks the value recursively, appending to one string. The walk is charged to the render budget
 * and stops with an error when the budget is spent or the nesting is too deep, in which case the
 * partial text is dropped.
 */
#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/utf8.h"

#include "tessel/jinja/environment.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/server/chat_template/chat_template.h"

namespace tessel::server {
namespace {

void append_hex4(unsigned value, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

void write_string(const std::string& s, std::string& out, bool ensure_ascii) {
  out.push_back('"');
  // The loop header does not advance the index: each branch moves it by what it consumed, and the
  // decoder moves it past a whole character.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The continue in these cases belongs to the for loop, so a character with a short escape
    // skips the tests below.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    // Control characters are escaped in either mode, as JSON requires. DEL is legal in JSON and is
    // escaped only for ASCII output, as Python does.
    if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
      append_hex4(c, out);
      ++i;
    } else if (c < 0x80 || !ensure_ascii) {
      // Without ensure_ascii the bytes of a multi-byte character are copied one at a time and so
      // come out unchanged.
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // Python's ensure_ascii: every other character as \uXXXX, beyond the first plane as a
      // surrogate pair.
      char32_t cp = common::utf8_next(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_hex4(0xD800 + static_cast<unsigned>(cp >> 10), out);
        append_hex4(0xDC00 + static_cast<unsigned>(cp & 0x3FF), out);
      } else {
        append_hex4(static_cast<unsigned>(cp), out);
      }
    }
  }
  out.push_back('"');
}

class JsonWriter {
 public:
  explicit JsonWriter(const JsonStyle& style) : style_(style) {}

  // Appends the value to the text; depth is 0 for the outermost value. Items are written at depth
  // + 1 and the closing bracket at depth, so with an indent of two spaces the 1 in {"a": [1]}
  // stands four spaces in, its "]" two and the final "}" none.
  jinja::JResult<void> write(const jinja::Value& v, std::string& out, int depth) {
    using K = jinja::Value::Kind;
    // Bounds the recursion, and with it the use of the call stack: depth 256 is still written, 257
    // fails.
    if (depth > 256) return common::fail(jinja::invalid_operation("tojson failed: value nested too deeply"));
    // Lists share their items, so a small value can stand for an enormous text: writing spends
    // from the render's budget and stops when it runs out.
    TRY_VOID(jinja::RenderBudget::spend_checked(jinja::kStepUnits));  // writing an item costs about a step
    switch (v.kind()) {
      case K::Undefined:
      case K::None: out += "null"; return {};
      case K::Bool: out += v.as_bool() ? "true" : "false"; return {};
      case K::Int: out += std::to_string(v.as_int()); return {};
      case K::Float:
        // JSON has no notation for infinity or NaN, so both are written as null.
        out += std::isfinite(v.as_double()) ? jinja::python_float_repr(v.as_double()) : "null";
        return {};
      case K::String:
        // The length is charged before the text is copied, so a string the budget cannot cover is
        // never written.
        TRY_VOID(jinja::RenderBudget::spend_checked(v.as_string().size()));
        write_string(v.as_string(), out, style_.ensure_ascii);
        return {};
      case K::List: {
        const auto& items = v.as_list();
        // An empty list stays "[]" even with an indent, with no line break between the brackets.
        if (items.empty()) {
          out += "[]";
          return {};
        }
        out.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
          TRY_VOID(separate(i, out, depth + 1));
          TRY_VOID(write(items[i], out, depth + 1));
        }
        close(out, depth);
        out.push_back(']');
        return {};
      }
      case K::Map: {
        // Sorting pointers leaves the map itself in its own order and copies no values.
        std::vector<const std::pair<std::string, jinja::Value>*> members;
        for (const auto& entry : v.as_map().entries) members.push_back(&entry);
        if (members.empty()) {
          out += "{}";
          return {};
        }
        // Keys are compared byte by byte, which for UTF-8 is the same as the order by code point
        // that Python uses.
        if (style_.sort_keys) std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out.push_back('{');
        for (size_t i = 0; i < members.size(); ++i) {
          TRY_VOID(separate(i, out, depth + 1));
          write_string(members[i]->first, out, style_.ensure_ascii);
          out += style_.key_separator;
          TRY_VOID(write(members[i]->second, out, depth + 1));
        }
        close(out, depth);
        out.push_back('}');
        return {};
      }
      case K::Callable: return common::fail(jinja::invalid_operation("tojson failed: a function cannot be written as JSON"));
    }
    return {};
  }

 private:
  // Before the item at `index` of a list or map `level` levels deep: the item separator after
  // the first, and with an indent a new line indented to the level.
  jinja::JResult<void> separate(size_t index, std::string& out, int level) {
    if (index > 0) out += style_.item_separator;
    if (style_.indent) TRY_VOID(new_line(out, level));
    return {};
  }
  void close(std::string& out, int level) {
    if (style_.indent) (void)new_line(out, level);
  }
  jinja::JResult<void> new_line(std::string& out, int level) {
    // Charged before the indentation is written, because its size grows with the level: an indent
    // of 4096 at level 3 costs 12288.
    TRY_VOID(jinja::RenderBudget::spend_checked(style_.indent->size() * static_cast<size_t>(level)));
    out.push_back('\n');
    for (int i = 0; i < level; ++i) out += *style_.indent;
    return {};
  }

  // Only a reference, so the style has to outlive the writer. python_json keeps to this by using
  // the writer within a single call.
  const JsonStyle& style_;
};

// The style of a tojson call, read as Python binds tojson(value, ensure_ascii=False,
// indent=None, separators=None, sort_keys=False).
jinja::JResult<JsonStyle> tojson_style(const jinja::CallArgs& args) {
  static constexpr std::string_view kNames[] = {"ensure_ascii", "indent", "separators", "sort_keys"};
  // Counts positional arguments only; the names stand in the order in which positions are read
  // below.
  if (args.args.size() > std::size(kNames))
    return common::fail(jinja::too_many_arguments("tojson takes at most 4 arguments besides its value"));
  for (const auto& [name, _] : args.kwargs)
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
      return common::fail(jinja::too_many_arguments("tojson got an unexpected keyword argument '" + name + "'"));
  JsonStyle style;
  // An argument that was not given reads as false here, which is the default for both flags.
  style.ensure_ascii = args.get(0, "ensure_ascii").truthy();
  style.sort_keys = args.get(3, "sort_keys").truthy();
  jinja::Value indent = args.get(1, "indent");
  if (indent.is_string()) {
    style.indent = indent.as_string();
  } else if (indent.is_int() || indent.is_bool()) {
    // A width beyond any real indentation would build an absurd text per line.
    if (indent.as_int() > 4096) return common::fail(jinja::invalid_operation("tojson failed: indent is too large"));
    // Zero and negative widths give an empty indent, which still puts each item on a new line;
    // only a missing indent keeps everything on one line.
    style.indent = std::string(static_cast<size_t>(std::max<int64_t>(indent.as_int(), 0)), ' ');
  } else if (!indent.is_none() && !indent.is_undefined()) {
    return common::fail(jinja::invalid_operation(std::string("tojson failed: indent must be a number or a string, not ") + indent.type_name()));
  }
  // With an indent the separator loses its space, which would otherwise trail at the end of each
  // line. This comes before the separators are read, so that explicit ones win.
  if (style.indent) style.item_separator.assign(1, ',');
  jinja::Value separators = args.get(2, "separators");
  if (separators.is_list()) {
    const auto& pair = separators.as_list();
    if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return common::fail(jinja::invalid_operation("tojson failed: separators must be two strings"));
    style.item_separator = pair[0].as_string();
    style.key_separator = pair[1].as_string();
  } else if (!separators.is_none() && !separators.is_undefined()) {
    return common::fail(jinja::invalid_operation("tojson failed: separators must be two strings"));
  }
  return style;
}

}  // namespace

jinja::JResult<std::string> python_json(const jinja::Value& value, const JsonStyle& style) {
  std::string out;
  TRY_VOID(JsonWriter(style).write(value, out, 0));
  return out;
}

jinja::JResult<std::string> python_compat_json(const jinja::Value& value) { return python_json(value, JsonStyle{}); }

jinja::JResult<jinja::Value> tojson_filter(const jinja::Value& value, const jinja::CallArgs& args) {
  // The arguments are read first, so a bad one fails before anything is written.
  return jinja::Value(TRY(python_json(value, TRY(tojson_style(args)))));
}

// Builds a value recursively that owns copies of its strings, so the JSON need not outlive it.
jinja::Value json_to_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: return jinja::Value::none();
    case T::boolean: return jinja::Value(j.get<bool>());
    case T::number_integer: return jinja::Value(j.get<int64_t>());
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Template integers are signed 64-bit, so a larger number becomes a double and may lose its
      // last digits: 18446744073709551615 turns into 18446744073709551616.
      return u > static_cast<uint64_t>(INT64_MAX) ? jinja::Value(static_cast<double>(u)) : jinja::Value(static_cast<int64_t>(u));
    }
    case T::number_float: return jinja::Value(j.get<double>());
    case T::string: return jinja::Value(j.get<std::string>());
    case T::array: {
      jinja::ValueList out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(json_to_value(item));
      return jinja::Value(std::move(out));
    }
    case T::object: {
      std::vector<std::pair<std::string, jinja::Value>> entries;
      for (const auto& [k, v] : j.items()) entries.emplace_back(k, json_to_value(v));
      return jinja::make_map(std::move(entries));
    }
    default: return jinja::Value();
  }
}

}  // namespace tessel::server
