/*
 * Gives each model layer its attention kind, from an explicit list or a repeating pattern, and
 * names a kind for debug text.
 */
#include "tessel/models/layers/layer_type.h"

namespace tessel::models::layers {

std::string_view layer_type_debug(LayerType type) {
  return type == LayerType::FullAttention ? "FullAttention" : "SlidingAttention";
}

std::vector<LayerType> layer_types_from(const std::optional<std::vector<std::string>>& listed, uint64_t num_layers,
                                        uint64_t pattern) {
  std::vector<LayerType> out;
  // A list that is present decides the length alone; num_layers and pattern are then not read.
  if (listed) {
    out.reserve(listed->size());
    for (const auto& text : *listed) {
      out.push_back(text == "full_attention" ? LayerType::FullAttention : LayerType::SlidingAttention);
    }
    return out;
  }
  out.reserve(num_layers);
  for (uint64_t i = 0; i < num_layers; ++i) {
    // Counting starts at one: pattern 6 makes layers 5, 11 and 17 full. Pattern 0 makes them all
    // sliding, and testing it first avoids a modulo by zero.
    const bool full = pattern > 0 && (i + 1) % pattern == 0;
    out.push_back(full ? LayerType::FullAttention : LayerType::SlidingAttention);
  }
  return out;
}

}  // namespace tessel::models::layers
