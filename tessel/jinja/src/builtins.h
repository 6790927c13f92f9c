#pragma once
// The engine's built-in filters and tests (Jinja2's set, as chat templates use them).

#include <map>
#include <string>

#include "tessel/jinja/environment.h"

namespace tessel::jinja {

void register_builtins(std::map<std::string, FilterFn, std::less<>>& filters,
                       std::map<std::string, TestFn, std::less<>>& tests, const Environment& env);

}  // namespace tessel::jinja
