/*
 * Answers method calls on maps and strings in the way templates written for Python expect. The
 * receiver's type is tested first and then the name; a combination not handled here ends in an
 * unknown-method error.
 */
#include "methods.h"

#include "tessel/jinja/strings.h"

namespace tessel::server {

using jinja::Value;

jinja::JResult<Value> template_method(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
  auto unknown = [&] {
    return common::fail(jinja::unknown_method(std::string(receiver.type_name()) + " has no method named " + std::string(name)));
  };
  if (receiver.is_map()) {
    if (name != "get") return unknown();
    std::string key = args.empty() ? std::string() : args[0].to_output();
    if (const Value* v = receiver.as_map().find(key)) return *v;
    // As in Python, a missing key is no error: the second argument is the default.
    return args.size() > 1 ? args[1] : Value();
  }
  if (!receiver.is_string()) return unknown();
  const std::string& s = receiver.as_string();
  // A text argument, when given as one.
  auto text_arg = [&](size_t i) -> std::optional<std::string> {
    if (i < args.size() && args[i].is_string()) return args[i].as_string();
    return std::nullopt;
  };
  if (name == "split") {
    auto sep = text_arg(0);
    // An empty separator is treated as if none had been given.
    if (sep && sep->empty()) sep.reset();
    // -1 stands for no limit, also when the second argument is not an integer.
    long max_splits = args.size() > 1 && args[1].is_int() ? static_cast<long>(args[1].as_int()) : -1;
    jinja::ValueList out;
    for (auto& piece : jinja::python_split(s, sep, max_splits)) out.emplace_back(std::move(piece));
    return Value(std::move(out));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    bool left = name != "rstrip", right = name != "lstrip";
    return Value(jinja::python_strip(s, text_arg(0), left, right));
  }
  if (name == "startswith" || name == "endswith") {
    bool starts = name == "startswith";
    auto matches = [&](const std::string& x) {
      // Keeps the subtraction below from wrapping when the affix is longer than the text.
      if (x.size() > s.size()) return false;
      return starts ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0;
    };
    // A list plays the part of Python's tuple of alternatives: one match is enough, items that are
    // not text are passed over, and an empty list gives false.
    if (!args.empty() && args[0].is_list()) {
      for (const auto& alt : args[0].as_list())
        if (alt.is_string() && matches(alt.as_string())) return Value(true);
      return Value(false);
    }
    return Value(matches(text_arg(0).value_or(std::string())));
  }
  return unknown();
}

}  // namespace tessel::server
