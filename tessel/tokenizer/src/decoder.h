#pragma once
// Decoders of tokenizer.json ("decoder"): token texts in, output texts out.

#include <memory>
#include <string>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

TokResult<std::unique_ptr<Decoder>> make_decoder(const nlohmann::json& config);

}  // namespace tessel::tokenizer
