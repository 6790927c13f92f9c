/*
 * Converts quantization modes between text and enum, and picks a tensor's parameters from its
 * named override or the defaults, checked against whether it has biases.
 */
#include "tessel/models/layers/quant.h"

namespace tessel::models::layers {

QuantMode quant_mode_from(std::string_view text) {
  if (text == "mxfp8") return QuantMode::Mxfp8;
  if (text == "mxfp4") return QuantMode::Mxfp4;
  if (text == "nvfp4") return QuantMode::Nvfp4;
  // Text other than the three names above, the empty string included, counts as affine.
  return QuantMode::Affine;
}

std::string_view quant_mode_text(QuantMode mode) {
  switch (mode) {
    case QuantMode::Affine: return "affine";
    case QuantMode::Mxfp8: return "mxfp8";
    case QuantMode::Mxfp4: return "mxfp4";
    case QuantMode::Nvfp4: return "nvfp4";
  }
  return "affine";
}

Result<QuantParams> resolve_quant(std::string_view name, bool has_biases, const QuantParams& defaults,
                                  const std::map<std::string, QuantParams>& overrides) {
  auto entry = overrides.find(std::string(name));
  // An override replaces the defaults as a whole; its fields are not merged with them.
  QuantParams params = entry != overrides.end() ? entry->second : defaults;
  if (!has_biases) return params;
  if (params.mode == "mxfp8" || params.mode == "mxfp4" || params.mode == "nvfp4") {
    return common::fail(Error::loader("config quant mode '" + params.mode + "' for '" + std::string(name) +
                                      "' contradicts the .biases sibling: affine biases cannot decode under " +
                                      params.mode));
  }
  // Biases settle the matter: apart from the three modes refused above, whatever text the config
  // gave becomes affine.
  params.mode = "affine";
  return params;
}

}  // namespace tessel::models::layers
