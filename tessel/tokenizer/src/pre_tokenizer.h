#pragma once
// Pre-tokenisers of tokenizer.json ("pre_tokenizer"): cut normalised text into the pieces that
// the model encodes one by one.

#include <memory>
#include <string>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Rewrites `pieces` in place; `first_segment` is true for text at the very start of the input
  // (not after an added token).
  virtual void apply(std::vector<std::string>& pieces, bool first_segment) const = 0;
};

TokResult<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& config);

}  // namespace tessel::tokenizer
