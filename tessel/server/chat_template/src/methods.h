#pragma once

#include "tessel/jinja/environment.h"

namespace tessel::server {

// The method calls chat templates make that the engine does not resolve itself: get on maps;
// split, strip, lstrip, rstrip, startswith and endswith on strings.
jinja::JResult<jinja::Value> template_method(const jinja::Value& receiver, std::string_view name,
                                             const std::vector<jinja::Value>& args);

}  // namespace tessel::server
