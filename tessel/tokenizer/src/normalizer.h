#pragma once
// Normalisers of tokenizer.json ("normalizer"): text in, text out.

#include <memory>
#include <string>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

// Null JSON gives no normaliser (nullptr).
TokResult<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& config);

}  // namespace tessel::tokenizer
