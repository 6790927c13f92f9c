#pragma once

#include <string_view>

#include "ast.h"

namespace tessel::jinja {

JResult<Body> parse_template(std::string_view source);

}  // namespace tessel::jinja
