#pragma once
// Reads a decoder's layers by tensor prefix: a linear layer or embedding is quantized when
// "{prefix}.scales" exists, with the model-wide settings or the override registered under its
// prefix; an RMS norm is "{prefix}.weight", kept as stored or shifted to 1 + w.

#include <map>
#include <string>

#include "tessel/core/error.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models {

class TensorReader {
 public:
  // Borrows all three; they must outlive the reader.
  TensorReader(Weights& weights, const layers::QuantParams& defaults,
               const std::map<std::string, layers::QuantParams>& overrides)
      : weights_(weights), defaults_(defaults), overrides_(overrides) {}

  Result<layers::Linear> linear(const std::string& prefix);
  // The same with quantized scales stored F16 or F32 made Bf16 (other scale types, such as the
  // 8-bit scales of the microscaling modes, kept) and biases made Bf16.
  Result<layers::Linear> linear_bf16(const std::string& prefix);
  Result<layers::Embedding> embedding(const std::string& prefix);
  // The weight as stored.
  Result<layers::RmsNorm> norm(const std::string& prefix, float eps);
  // The weight w stored as 1 + w, in w's element type.
  Result<layers::RmsNorm> shifted_norm(const std::string& prefix, float eps);
  Weights& weights() { return weights_; }

 private:
  Weights::QuantResolver resolver(const std::string& prefix) const;

  Weights& weights_;
  const layers::QuantParams& defaults_;
  const std::map<std::string, layers::QuantParams>& overrides_;
};

}  // namespace tessel::models
