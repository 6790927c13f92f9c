#include <cmath>

#include "tessel/jinja/environment.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/server/chat_template/chat_template.h"

namespace tessel::server {
namespace {

void write_string(const std::string& s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

jinja::JResult<void> write(const jinja::Value& v, std::string& out, int depth) {
  using K = jinja::Value::Kind;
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
      out += std::isfinite(v.as_double()) ? jinja::python_float_repr(v.as_double()) : "null";
      return {};
    case K::String:
      TRY_VOID(jinja::RenderBudget::spend_checked(v.as_string().size()));
      write_string(v.as_string(), out);
      return {};
    case K::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        TRY_VOID(write(item, out, depth + 1));
      }
      out.push_back(']');
      return {};
    }
    case K::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.as_map().entries) {
        if (!first) out += ", ";
        first = false;
        write_string(k, out);
        out += ": ";
        TRY_VOID(write(item, out, depth + 1));
      }
      out.push_back('}');
      return {};
    }
    case K::Callable: return common::fail(jinja::invalid_operation("tojson failed: a function cannot be written as JSON"));
  }
  return {};
}

}  // namespace

jinja::JResult<std::string> python_compat_json(const jinja::Value& value) {
  std::string out;
  TRY_VOID(write(value, out, 0));
  return out;
}

jinja::Value json_to_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: return jinja::Value::none();
    case T::boolean: return jinja::Value(j.get<bool>());
    case T::number_integer: return jinja::Value(j.get<int64_t>());
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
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
