/*
 * Turns nlohmann values into JSON text, compact or indented. The two dump overloads share one
 * recursive template that appends to a single string. Strings and keys go through append_quoted,
 * which converts invalid UTF-8 before escaping. f32_value prepares a float so that it prints with
 * its own short digits.
 */
#include "common/json_write.h"

#include <cmath>
#include <cstdlib>

#include "common/float_format.h"
#include "common/utf8.h"

namespace common::json {
namespace {

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent * level), ' ');
}

// A negative indent gives compact output; 0 gives line breaks without spaces. Both value types use
// the same value_t, so one switch serves them. Members come out in the type's own order: sorted by
// key for json, as inserted for ordered_json.
template <class Json>
void write(std::string& out, const Json& value, int indent, int level) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += json_number(value.template get<double>()); break;
    case nlohmann::json::value_t::string: append_quoted(out, value.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      // Without this case an indented empty array would be split over two lines.
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        append_quoted(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      break;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  // Must live as long as the loop below, since text may be made to point at it.
  std::string owned;
  if (!is_valid_utf8(text)) {
    owned = utf8_lossy(text);
    text = owned;
  }
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

std::string dump(const nlohmann::json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

nlohmann::ordered_json f32_value(float value) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest text prints back as that text.
  return std::strtod(format_f32(value).c_str(), nullptr);
}

}  // namespace common::json
