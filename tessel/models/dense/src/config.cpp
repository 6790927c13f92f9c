/*
 * Turns a parsed config.json into a DenseConfig, or into a config error that names the offending
 * key or value. DenseConfig::from_model_config picks the variant from the architecture name,
 * refuses keys that variant has no use for, then refuses values the decoder cannot run, and only
 * then derives the numbers. The helpers depend on that order: they need the variant and its word
 * for their messages, and the per-layer rotary list needs the layer count that read_decoder_basics
 * fills in.
 */
#include <string>

#include "tessel/models/dense/model.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::dense {
namespace {

using namespace config_keys;

// The first key of config.json the variant does not accept; the typed sections count as keys.
std::optional<std::string> unaccepted_key(const loader::ModelConfig& config, const Variant& variant) {
  for (const auto& [key, value] : config.extras.items())
    if (!key_use(variant, key)) return key;
  // text_config is a member of its own, so the loop over extras does not cover it. When both hold
  // an unaccepted key, the one in extras is reported.
  if (config.text_config && !key_use(variant, "text_config")) return "text_config";
  return std::nullopt;
}

// The values of the shared keys this decoder reads only to refuse what it cannot run.
Result<void> check_shared_values(const loader::ModelConfig& config, const std::string& word) {
  auto refuse = [&](const std::string& why) { return common::fail(Error::config(word + ": " + why)); };
  // An absent hidden_act passes, but an explicit null is refused because it is not a string. For
  // rope_scaling and layer_types below, null counts as absent.
  if (const loader::Json* act = config.extra("hidden_act"); act != nullptr && !(act->is_string() && *act == "silu"))
    return refuse("hidden_act must be silu");
  if (const loader::Json* scaling = config.extra("rope_scaling"); scaling != nullptr && !scaling->is_null())
    return refuse("scaled rotary positions (rope_scaling) are not supported");
  if (bool_or(config, "use_sliding_window", false))
    return refuse("sliding-window attention is not supported (use_sliding_window is true)");
  if (const loader::Json* types = config.extra("layer_types"); types != nullptr && !types->is_null()) {
    if (!types->is_array()) return refuse("layer_types must be a list");
    for (const loader::Json& type : *types)
      if (!(type.is_string() && type == "full_attention"))
        return refuse("layer_types other than full_attention are not supported");
  }
  // The section passes only when it names no quant_method and a "quantization" section stands
  // beside it. With quant_method "awq" it is refused even if "quantization" is present too.
  if (const auto& q = config.quantization_config; q && (q->quant_method || !config.quantization))
    return refuse("quantization_config names a quantization this decoder does not run (quant_method " +
                  q->quant_method.value_or("unnamed") + "); only the affine \"quantization\" section is read");
  return {};
}

// Whether q, k and v take their bias tensors.
Result<bool> reads_qkv_biases(const loader::ModelConfig& config, const Variant& variant, const std::string& word) {
  switch (*variant.biases) {
    case Biases::AsStored:
      // True only permits the biases: load_bias still accepts a projection that stores none.
      // attention_bias is not consulted here.
      return true;
    case Biases::ByAttentionBias:
      if (bool_or(config, "attention_bias", false))
        return common::fail(Error::config(word + ": attention or MLP biases are not supported (attention_bias is true)"));
      if (bool_or(config, "mlp_bias", false))
        return common::fail(Error::config(word + ": attention or MLP biases are not supported (mlp_bias is true)"));
      // False makes the loader skip bias tensors even where the folder stores them.
      return false;
  }
  return false;
}

// Per layer, whether it rotates its queries and keys; empty: every layer does.
Result<std::vector<bool>> rotating_layers(const loader::ModelConfig& config, const Variant& variant,
                                          const std::string& word, uint64_t layers) {
  switch (*variant.rope_layers) {
    case RopeLayers::All:
      // The loader tests for the empty vector before it indexes by layer, so this value must stay
      // distinct from a list of flags.
      return std::vector<bool>();
    case RopeLayers::NoRopeLayers:
      break;
  }
  auto refuse = [&](const std::string& why) { return common::fail(Error::config(word + ": " + why)); };
  std::vector<bool> rope(layers, true);
  const loader::Json* list = config.extra("no_rope_layers");
  if (list == nullptr || list->is_null()) {
    const uint64_t interval = optional_count(config, "no_rope_layer_interval").value_or(4);
    // Zero must be refused before the loop, which takes a remainder by the interval.
    if (interval == 0) return refuse("no_rope_layer_interval must be positive");
    // Layers count from one here: with the default interval of 4, indices 3, 7, 11 and so on do
    // not rotate.
    for (uint64_t i = 0; i < layers; ++i) rope[i] = (i + 1) % interval != 0;
    return rope;
  }
  const std::string per_layer = "no_rope_layers must list one 0 or 1 per layer (" + std::to_string(layers) + ")";
  // The exact length is what keeps the indexing below, and the loader's indexing by layer, in
  // range.
  if (!list->is_array() || list->size() != layers) return refuse(per_layer);
  for (uint64_t i = 0; i < layers; ++i) {
    const auto flag = count_of(&(*list)[i]);
    if (!flag || *flag > 1) return refuse(per_layer);
    // Against what the key's name suggests, 1 means the layer rotates: [1, 0] rotates layer 0 and
    // leaves layer 1 unrotated.
    rope[i] = *flag == 1;
  }
  return rope;
}

}  // namespace

Result<DenseConfig> DenseConfig::from_model_config(const loader::ModelConfig& config) {
  // Only the first architecture counts; an empty list looks up the empty name.
  const std::string architecture = config.architectures.empty() ? std::string() : config.architectures.front();
  const Variant* variant = find_variant(architecture);
  if (variant == nullptr)
    return common::fail(Error::config("the dense decoder does not run architecture '" + architecture + "'"));
  const std::string word(*variant->word);
  if (auto key = unaccepted_key(config, *variant))
    return common::fail(Error::config(word + ": config key '" + *key +
                                      "' is not one this decoder reads; a checkpoint that sets it is refused rather "
                                      "than run without it"));
  TRY_VOID(check_shared_values(config, word));
  DenseConfig c;
  c.variant = variant;
  c.qkv_bias = TRY(reads_qkv_biases(config, *variant, word));
  TRY_VOID(read_decoder_basics(config, word, c));
  c.rope_layers = TRY(rotating_layers(config, *variant, word, c.num_hidden_layers));
  c.quant = model_wide_quant(config);
  c.quant_overrides = config_keys::quant_overrides(config);
  // The zero test on num_attention_heads comes first so that the division never sees a zero
  // divisor. The quotient is zero when there are more heads than hidden_size, and that is refused
  // even if head_dim is given.
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0 || c.hidden_size / c.num_attention_heads == 0) {
    return common::fail(Error::config(
        word + ": head size cannot be derived: num_attention_heads and num_key_value_heads must be positive and "
               "at most hidden_size"));
  }
  // With hidden_size 64 and 4 heads the derived size is 16; a head_dim of 8 in the config takes
  // precedence. The loader later compares the result with the weights.
  c.head_dim = optional_count(config, "head_dim").value_or(c.hidden_size / c.num_attention_heads);
  if (c.head_dim == 0) return common::fail(Error::config(word + ": head_dim must be positive"));
  // A count that does not fit 32 bits leaves the field at its default instead of being truncated.
  if (auto mpe = optional_count(config, "max_position_embeddings"); mpe && *mpe <= UINT32_MAX) {
    c.max_position_embeddings = static_cast<uint32_t>(*mpe);
  }
  return c;
}

}  // namespace tessel::models::dense
