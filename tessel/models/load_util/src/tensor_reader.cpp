/*
 * Loads a decoder's layers by prefix through a borrowed Weights, supplying the quantization
 * settings through a callback that runs once the facade knows whether biases exist.
 */
#include "tessel/models/load_util/tensor_reader.h"

namespace tessel::models {

Weights::QuantResolver TensorReader::resolver(const std::string& prefix) const {
  // The prefix is captured by value but the settings through `this`, so the resolver must not
  // outlive the reader.
  return [this, prefix](bool has_biases) { return layers::resolve_quant(prefix, has_biases, defaults_, overrides_); };
}

Result<layers::Linear> TensorReader::linear(const std::string& prefix) {
  return weights_.linear(prefix, resolver(prefix));
}

Result<layers::Linear> TensorReader::linear_bf16(const std::string& prefix) {
  layers::Linear l = TRY(linear(prefix));
  // Null for a dense layer, which is therefore returned with its weight untouched.
  if (auto* q = std::get_if<layers::QuantizedMatrix>(&l.kind)) {
    q->scales = TRY(bf16_scales(std::move(q->scales)));
    // Biases are optional, and a matrix without them stays so.
    if (q->biases) q->biases = TRY(bf16_param(std::move(*q->biases)));
  }
  return l;
}

Result<layers::Embedding> TensorReader::embedding(const std::string& prefix) {
  return weights_.embedding(prefix, resolver(prefix));
}

Result<layers::RmsNorm> TensorReader::norm(const std::string& prefix, float eps) {
  return layers::RmsNorm{TRY(weights_.array(prefix + ".weight")), eps};
}

Result<layers::RmsNorm> TensorReader::shifted_norm(const std::string& prefix, float eps) {
  return layers::RmsNorm::from_shifted_weight(TRY(weights_.array(prefix + ".weight")), eps);
}

}  // namespace tessel::models
