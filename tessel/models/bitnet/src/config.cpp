/*
 * Reads the model's sizes in three stages: the counts it cannot do without, where the first
 * failure ends the read, then the optional values, then the checks that tie the values together.
 * The head size is derived only after its divisor is known to be positive. A config that comes
 * back without an error therefore has a head_dim of at least 1 and a tied head, and the loader
 * builds on both.
 */
#include "tessel/models/bitnet/config.h"

#include "common/log.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::bitnet {
namespace {

constexpr const char* kTarget = "tessel_models::bitnet::config";

// The value here is only text for the log. The default in force is the member initialiser in
// BitNetConfig, so a change to one needs the same change to the other.
void warn_default(const char* key, const char* value) {
  common::log(common::LogLevel::Warn, kTarget, "bitnet: using default", {{"field", key}, {"default", value}});
}

}  // namespace

Result<BitNetConfig> BitNetConfig::from_model_config(const loader::ModelConfig& config) {
  using config_keys::required_count;
  BitNetConfig c;
  c.hidden_size = TRY(required_count(config, "bitnet", "hidden_size"));
  c.num_hidden_layers = TRY(required_count(config, "bitnet", "num_hidden_layers"));
  c.num_attention_heads = TRY(required_count(config, "bitnet", "num_attention_heads"));
  c.num_key_value_heads = TRY(required_count(config, "bitnet", "num_key_value_heads"));
  c.vocab_size = TRY(required_count(config, "bitnet", "vocab_size"));
  c.max_position_embeddings = TRY(required_count(config, "bitnet", "max_position_embeddings"));

  using config_keys::bool_of;
  using config_keys::number_of;
  if (auto eps = number_of(config.extra("rms_norm_eps"))) {
    c.rms_norm_eps = *eps;
  } else {
    warn_default("rms_norm_eps", "0.00001");
  }
  if (auto theta = number_of(config.extra("rope_theta"))) {
    c.rope_theta = *theta;
  } else {
    warn_default("rope_theta", "500000");
  }
  if (auto tie = bool_of(config.extra("tie_word_embeddings"))) {
    c.tie_word_embeddings = *tie;
  } else {
    warn_default("tie_word_embeddings", "true");
  }

  // Attention needs at least one query and one key head of at least one dimension.
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0 ||
      c.hidden_size / c.num_attention_heads == 0) {
    // The zero test on num_attention_heads comes first in the condition, so the division is never
    // reached with a zero divisor. A hidden_size of 4 with 8 heads divides to 0 and is refused
    // here.
    return common::fail(
        Error::config("bitnet: head size cannot be derived: num_attention_heads and num_key_value_heads must "
                      "be positive and "
                      "num_attention_heads at most hidden_size"));
  }
  // Integer division: 2560 over 20 heads gives 128.
  c.head_dim = c.hidden_size / c.num_attention_heads;
  if (!c.tie_word_embeddings) {
    return common::fail(Error::loader("bitnet: tie_word_embeddings=false not supported (LM head untied)"));
  }
  return c;
}

}  // namespace tessel::models::bitnet
