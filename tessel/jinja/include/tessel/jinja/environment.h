#pragma once
// Our Jinja2-compatible template engine: Jinja2's default syntax, its whitespace rules with
// trim_blocks and lstrip_blocks as options, lenient undefined values, no autoescaping and no
// loader. Strings, lists and maps have the methods Python gives them, less those that change a
// value in place (as in Jinja2's immutable sandbox). Templates are compiled once and rendered
// from any number of threads.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

using FilterFn = std::function<JResult<Value>(const Value& input, const CallArgs& args)>;
using TestFn = std::function<JResult<bool>(const Value& input, const CallArgs& args)>;

// Jinja2's whitespace options, both off as in Jinja2's defaults.
struct EnvironmentOptions {
  bool trim_blocks = false;    // a block or comment tag swallows the one newline right after it
  bool lstrip_blocks = false;  // the spaces and tabs before a block or comment tag alone on its line go
};

struct CompiledTemplate;

class Environment {
 public:
  explicit Environment(EnvironmentOptions options = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Compiles `source` under `name`; a syntax error names its line.
  JResult<void> add_template(std::string name, std::string_view source);
  void add_filter(std::string name, FilterFn filter);
  // A name every render sees beneath its context (range, dict and namespace are there already).
  void add_global(std::string name, Value value);

  bool has_template(std::string_view name) const;
  // Renders with `context` (a map) as the template's global names.
  JResult<std::string> render(std::string_view name, const Value& context) const;

  const FilterFn* find_filter(std::string_view name) const;
  const TestFn* find_test(std::string_view name) const;
  const std::map<std::string, Value, std::less<>>& globals() const { return globals_; }

 private:
  EnvironmentOptions options_;
  std::map<std::string, std::shared_ptr<CompiledTemplate>, std::less<>> templates_;
  std::map<std::string, FilterFn, std::less<>> filters_;
  std::map<std::string, TestFn, std::less<>> tests_;
  std::map<std::string, Value, std::less<>> globals_;
};

// Error helpers with the engine's kinds.
JinjaError invalid_operation(std::string detail);
JinjaError unknown_method(std::string detail);
JinjaError too_many_arguments(std::string detail);

}  // namespace tessel::jinja
