/*
 * Turns the parsed config.json into a Qwen3Config, failing early on head counts that attention
 * could not use. Shared decoder keys are read first, since the head size may be derived from them,
 * and the position limit is settled before YaRN, whose override may fall back on it.
 */
#include "tessel/models/qwen3/config.h"

#include "common/log.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::qwen3 {

Result<Qwen3Config> Qwen3Config::from_model_config(const loader::ModelConfig& config,
                                                   std::optional<YarnOverride> yarn_override) {
  using namespace config_keys;
  Qwen3Config c;
  TRY_VOID(read_decoder_basics(config, "qwen3", c));
  if (auto head_dim = optional_count(config, "head_dim")) {
    c.head_dim = *head_dim;
  } else if (c.num_attention_heads > 0) {
    // Integer division: hidden_size 1024 with 16 heads gives 64. A hidden_size below the head
    // count gives 0, which the next check refuses.
    c.head_dim = c.hidden_size / c.num_attention_heads;
  }
  // A zero head size cannot drive attention; refuse it here rather than fail deep in a forward.
  if (c.head_dim == 0 || c.num_attention_heads == 0 || c.num_key_value_heads == 0) {
    return common::fail(Error::config(
        "qwen3: head size cannot be derived: num_attention_heads, num_key_value_heads and head_dim must be positive"));
  }
  c.quant = model_wide_quant(config);
  c.quant_overrides = config_keys::quant_overrides(config);
  // A value too large for 32 bits is passed over instead of truncated, and the text_config value
  // is tried next.
  if (auto mpe = optional_count(config, "max_position_embeddings"); mpe && *mpe <= UINT32_MAX) {
    c.max_position_embeddings = static_cast<uint32_t>(*mpe);
  } else if (config.text_config && config.text_config->max_position_embeddings) {
    c.max_position_embeddings = *config.text_config->max_position_embeddings;
  }

  if (const auto* scaling = config.extra("rope_scaling")) c.yarn = rope::YarnConfig::from_extras(*scaling);
  if (!c.yarn && yarn_override) {
    const float base = yarn_override->original_max_position_embeddings > 0.0f
                           ? yarn_override->original_max_position_embeddings
                           : static_cast<float>(c.max_position_embeddings);
    // A factor of 1 or less, or no known base length, leaves YaRN off without an error. With
    // factor 4 and a configured limit of 32768, the base is 32768 unless the caller gave a
    // positive one.
    if (yarn_override->factor > 1.0f && base > 0.0f) {
      rope::YarnConfig y;
      y.factor = yarn_override->factor;
      y.original_max_position_embeddings = base;
      c.yarn = y;
    }
  }
  if (c.yarn) {
    common::log(common::LogLevel::Info, "tessel_models::qwen3", "qwen3: YARN RoPE config detected",
                {{"factor", std::to_string(c.yarn->factor)},
                 {"original_max", std::to_string(c.yarn->original_max_position_embeddings)},
                 {"beta_fast", std::to_string(c.yarn->beta_fast)},
                 {"beta_slow", std::to_string(c.yarn->beta_slow)},
                 {"max_position_embeddings", std::to_string(c.max_position_embeddings)}});
  }
  return c;
}

}  // namespace tessel::models::qwen3
