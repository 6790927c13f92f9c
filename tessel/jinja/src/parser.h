/*
 * Declares the step that turns template text into a Body or an error.
 */
#pragma once

#include <string_view>

#include "ast.h"
#include "tessel/jinja/environment.h"

namespace tessel::jinja {

JResult<Body> parse_template(std::string_view source, const EnvironmentOptions& options);

}  // namespace tessel::jinja
