/*
 * Turns a loaded linear layer into an embedding by moving its weights out; a kind other than dense
 * or quantized makes std::get throw.
 */
#include "tessel/models/load_util/decoder_weights.h"

#include <variant>

namespace tessel::models {

layers::Embedding embedding_from_table(layers::Linear table) {
  return std::holds_alternative<layers::Linear::Dense>(table.kind)
             ? layers::Embedding::dense(std::move(std::get<layers::Linear::Dense>(table.kind).weight))
             : layers::Embedding::quantized(std::move(std::get<layers::QuantizedMatrix>(table.kind)));
}

}  // namespace tessel::models
