#pragma once
// Our Jinja2-compatible template engine: Jinja2's default syntax and whitespace rules, lenient
// undefined values, no autoescaping and no loader. Templates are compiled once and rendered from
// any number of threads.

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
// Called for `receiver.name(args)` when the engine has no such method itself.
using MethodFallback =
    std::function<JResult<Value>(const Value& receiver, std::string_view name, const std::vector<Value>& args)>;

struct CompiledTemplate;

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Compiles `source` under `name`; a syntax error names its line.
  JResult<void> add_template(std::string name, std::string_view source);
  void add_filter(std::string name, FilterFn filter);
  void set_unknown_method_callback(MethodFallback fallback);

  bool has_template(std::string_view name) const;
  // Renders with `context` (a map) as the template's global names.
  JResult<std::string> render(std::string_view name, const Value& context) const;

  const FilterFn* find_filter(std::string_view name) const;
  const TestFn* find_test(std::string_view name) const;
  const MethodFallback& method_fallback() const { return method_fallback_; }

 private:
  std::map<std::string, std::shared_ptr<CompiledTemplate>, std::less<>> templates_;
  std::map<std::string, FilterFn, std::less<>> filters_;
  std::map<std::string, TestFn, std::less<>> tests_;
  MethodFallback method_fallback_;
};

// Error helpers with the engine's kinds.
JinjaError invalid_operation(std::string detail);
JinjaError unknown_method(std::string detail);
JinjaError too_many_arguments(std::string detail);

}  // namespace tessel::jinja
