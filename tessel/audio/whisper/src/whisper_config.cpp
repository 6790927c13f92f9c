/*
 * Parses a model's sizes from JSON through a record that ties each key to a field. The record has
 * to be specialised before from_json uses the reader, since that use would otherwise instantiate
 * the general template.
 */
#include "tessel/audio/whisper_config.h"

#include "common/json_record.h"

namespace common::json {

template <>
const Record<tessel::audio::WhisperConfig>& json_record<tessel::audio::WhisperConfig>() {
  using C = tessel::audio::WhisperConfig;
  // Built once, on the first call, and shared afterwards. The order of the entries is the order of
  // the values in the array form, so it must match the struct's fields.
  static const auto record = Record<C>("WhisperConfig")
                                 .positional()
                                 .required("n_mels", &C::n_mels)
                                 .required("n_audio_ctx", &C::n_audio_ctx)
                                 .required("n_audio_state", &C::n_audio_state)
                                 .required("n_audio_head", &C::n_audio_head)
                                 .required("n_audio_layer", &C::n_audio_layer)
                                 .required("n_vocab", &C::n_vocab)
                                 .required("n_text_ctx", &C::n_text_ctx)
                                 .required("n_text_state", &C::n_text_state)
                                 .required("n_text_head", &C::n_text_head)
                                 .required("n_text_layer", &C::n_text_layer);
  return record;
}

}  // namespace common::json

namespace tessel::audio {

WhisperResult<WhisperConfig> WhisperConfig::from_json(std::string_view text) {
  auto config = common::json::read_json<WhisperConfig>(text);
  // A parse failure becomes a Config error that carries the reader's text.
  if (!config.ok()) return common::fail(WhisperError::config(config.error().text()));
  return *config;
}

}  // namespace tessel::audio
