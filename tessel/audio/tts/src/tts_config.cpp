/*
 * Maps the JSON of the model's config onto TtsConfig and its nested TalkerConfig. Each type has a
 * record that ties JSON keys to struct members, and TtsConfig::from_json hands the text to the
 * shared JSON reader, which works from those records. A reader error comes back as a model load
 * error. The values are not checked against each other here; talker_layer_shape and talker_window
 * do that when the weights are loaded.
 */
#include "tessel/audio/tts_config.h"

#include "common/json_record.h"

namespace common::json {

// An explicit specialization has to be declared before the first use that would instantiate the
// template, so both records stand above from_json.
template <>
const Record<tessel::audio::tts::TalkerConfig>& json_record<tessel::audio::tts::TalkerConfig>() {
  using C = tessel::audio::tts::TalkerConfig;
  // Built once, on the first call, and kept for the life of the program, which is why a reference
  // can be returned. Keys marked defaulted may be left out of the JSON, head_dim and vocab_size
  // among them, yet the talker loader still refuses unusable values for those two.
  static const auto record = Record<C>("TalkerConfig")
                                 .required("hidden_size", &C::hidden_size)
                                 .required("num_attention_heads", &C::num_attention_heads)
                                 .required("num_key_value_heads", &C::num_key_value_heads)
                                 .required("num_hidden_layers", &C::num_hidden_layers)
                                 .required("num_code_groups", &C::num_code_groups)
                                 .required("codec_bos_id", &C::codec_bos_id)
                                 .required("codec_eos_token_id", &C::codec_eos_token_id)
                                 .defaulted("codec_nothink_id", &C::codec_nothink_id)
                                 .defaulted("codec_think_bos_id", &C::codec_think_bos_id)
                                 .defaulted("codec_think_eos_id", &C::codec_think_eos_id)
                                 .defaulted("codec_pad_id", &C::codec_pad_id)
                                 .defaulted("codec_language_id", &C::codec_language_id)
                                 .defaulted("spk_id", &C::spk_id)
                                 .defaulted("head_dim", &C::head_dim)
                                 .defaulted("rope_theta", &C::rope_theta)
                                 .defaulted("rms_norm_eps", &C::rms_norm_eps)
                                 .defaulted("vocab_size", &C::vocab_size)
                                 .defaulted("intermediate_size", &C::intermediate_size)
                                 .defaulted("code_predictor_intermediate_size", &C::code_predictor_intermediate_size)
                                 .defaulted("code_predictor_hidden_size", &C::code_predictor_hidden_size)
                                 .defaulted("code_predictor_num_hidden_layers", &C::code_predictor_num_hidden_layers);
  return record;
}

template <>
const Record<tessel::audio::tts::TtsConfig>& json_record<tessel::audio::tts::TtsConfig>() {
  using C = tessel::audio::tts::TtsConfig;
  // Only the talker block is required at this level; the text marker ids and model_type may be
  // missing.
  static const auto record = Record<C>("TtsConfig")
                                 .defaulted("model_type", &C::model_type)
                                 .defaulted("tts_bos_token_id", &C::tts_bos_token_id)
                                 .defaulted("tts_eos_token_id", &C::tts_eos_token_id)
                                 .defaulted("tts_pad_token_id", &C::tts_pad_token_id)
                                 .required("talker_config", &C::talker_config);
  return record;
}

}  // namespace common::json

namespace tessel::audio::tts {

TtsResult<TtsConfig> TtsConfig::from_json(std::string_view text) {
  auto config = common::json::read_json<TtsConfig>(text);
  if (!config.ok()) return common::fail(TtsError::model_load(config.error().text()));
  return std::move(config).value();
}

}  // namespace tessel::audio::tts
