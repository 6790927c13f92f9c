#pragma once
// Splits template source into text and tag tokens, applying "-" whitespace control and raw blocks.

#include <string>
#include <string_view>
#include <vector>

#include "tessel/jinja/environment.h"

namespace tessel::jinja {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string value;
  int line;
};

JResult<std::vector<Token>> lex(std::string_view source, const EnvironmentOptions& options);

}  // namespace tessel::jinja
