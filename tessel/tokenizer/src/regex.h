#pragma once
// Oniguruma patterns as tokenizer.json writes them (Split pre-tokenisers, Replace steps).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

class Regex {
 public:
  static TokResult<std::unique_ptr<Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges [begin, end) of the successive non-overlapping matches in `text`.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

 private:
  Regex() = default;
  void* regex_ = nullptr;  // regex_t*
};

// A pattern of the form {"String": ...} or {"Regex": ...}.
struct Pattern {
  std::string literal;
  std::unique_ptr<Regex> regex;

  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;
};

TokResult<Pattern> parse_pattern(const nlohmann::json& value, std::string_view where);

}  // namespace tessel::tokenizer
