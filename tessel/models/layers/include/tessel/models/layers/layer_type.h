#pragma once
// The attention kind of one decoder layer in the families that interleave sliding-window
// (local) layers with full-attention (global) layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::models::layers {

enum class LayerType : uint8_t { SlidingAttention, FullAttention };

// "SlidingAttention" or "FullAttention", as log fields name it.
std::string_view layer_type_debug(LayerType type);

// The kind of every layer: from config.json's layer_types list when there is one (exactly
// "full_attention" is a full layer, any other text a sliding one; one entry per list item),
// otherwise every `pattern`-th layer (layer i with (i + 1) % pattern == 0) of `num_layers` is
// a full layer. A pattern of 0 makes no layer full.
std::vector<LayerType> layer_types_from(const std::optional<std::vector<std::string>>& listed, uint64_t num_layers,
                                        uint64_t pattern);

}  // namespace tessel::models::layers
