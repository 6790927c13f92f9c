#pragma once
// The configured exclusion globs, compiled once per scan. "*" and "?" match any characters,
// "/" included, so "*.tmp" excludes a.tmp at any depth; "**" reads the same way. Bracket
// classes ([abc], [a-z], [!x]) and brace alternatives ({a,b}) work as usual; a backslash
// takes the next character literally. Matching is case-sensitive, against the whole
// relative path.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarry/core/error.h"

namespace quarry {

class Excludes {
 public:
  // Fails with "invalid exclude glob \"...\"" over the parse error of the first bad pattern.
  static Result<Excludes> compile(const std::vector<std::string>& globs);

  bool matches(std::string_view rel_path) const;
  bool empty() const { return patterns_.empty(); }

  struct Token {
    enum class Kind : uint8_t { Literal, AnyOne, AnyRun, Class } kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };
  using Pattern = std::vector<Token>;

 private:
  std::vector<Pattern> patterns_;  // brace alternatives expanded into separate patterns
};

}  // namespace quarry
