#pragma once
// The speech-synthesis model's config.json: the text-stream token ids and the talker's sizes,
// codec-vocabulary control ids and voice and language tables.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tessel/audio/tts_error.h"

namespace tessel::audio::tts {

struct TalkerConfig {
  uint64_t hidden_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_code_groups = 0;
  uint32_t codec_bos_id = 0;
  uint32_t codec_eos_token_id = 0;  // ends generation
  uint32_t codec_nothink_id = 0;
  uint32_t codec_think_bos_id = 0;
  uint32_t codec_think_eos_id = 0;
  uint32_t codec_pad_id = 0;
  std::map<std::string, uint32_t> codec_language_id;
  std::map<std::string, uint32_t> spk_id;  // the accepted voices
  uint64_t head_dim = 128;
  float rope_theta = 10000.0f;
  float rms_norm_eps = 1e-6f;
  uint64_t vocab_size = 152064;  // codec vocabulary of the talker's output head
  // Carried only: the loader takes every matrix at its stored shape.
  uint64_t intermediate_size = 0;
  uint64_t code_predictor_intermediate_size = 0;
  uint64_t code_predictor_hidden_size = 1024;
  uint64_t code_predictor_num_hidden_layers = 5;
};

struct TtsConfig {
  std::string model_type;
  uint32_t tts_bos_token_id = 0;  // text-vocabulary markers of the text stream
  uint32_t tts_eos_token_id = 0;
  uint32_t tts_pad_token_id = 0;
  TalkerConfig talker_config;

  // Fails with the reader's message, ending " at line {} column {}"; no partial record.
  static TtsResult<TtsConfig> from_json(std::string_view text);
};

}  // namespace tessel::audio::tts
