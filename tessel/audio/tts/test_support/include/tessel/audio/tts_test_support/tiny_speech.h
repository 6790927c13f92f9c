#pragma once
// A whole tiny speech-synthesis setup for the loop, the endpoint and the server: the model
// folder (config.json with voices and text markers, the talker checkpoint, tokenizer.json) and
// the codec folder. Its talker speaks a few frames and then ends: once the text is spoken the
// padding marker it reads steers the choice to end of speech.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tessel/audio/tts_test_support/tts_checkpoint.h"

namespace tessel::audio::tts_test_support {

// Ids of the tiny tokenizer: the 256 byte-level symbols by byte value, then the merges that
// make "assistant" one token, then the added tokens.
inline constexpr uint32_t kImStartId = 264;
inline constexpr uint32_t kImEndId = 265;
inline constexpr uint32_t kTtsPadId = 266;
inline constexpr uint32_t kTtsBosId = 267;
inline constexpr uint32_t kTtsEosId = 268;
inline constexpr uint64_t kTextVocab = 320;

// Codec-vocabulary ids of the tiny configuration (its codec vocabulary holds 3072).
inline constexpr uint32_t kCodecPadId = 2148;
inline constexpr uint32_t kCodecBosId = 2149;
inline constexpr uint32_t kCodecNothinkId = 2155;
inline constexpr uint32_t kCodecThinkBosId = 2156;
inline constexpr uint32_t kCodecThinkEosId = 2157;
inline constexpr uint32_t kSerenaId = 2200;  // voice "serena"
inline constexpr uint32_t kRyanId = 2201;    // voice "ryan"

// tokenizer.json of the tiny byte-level vocabulary. With `markers` false the chat markers are
// not added tokens, so a prompt's role prefix splits into many ids.
void write_tts_tokenizer(const std::filesystem::path& dir, bool markers = true);

// config.json of the tiny model: the talker shape, the voices and the text markers above.
std::string speech_config_json(const TinyTalkerShape& shape);

// The talker of the tiny model: random, except that the padding marker's text embedding
// carries a large value on one channel, the text projection and final norm pass it through,
// and the end-of-speech row of the codec head reads that channel.
TensorMap stopping_talker_tensors(const TinyTalkerShape& shape, uint32_t seed);

// The shape the tiny model is written with.
TinyTalkerShape tiny_speech_shape();
TinyCodecShape tiny_codec_shape();

// config.json, the talker checkpoint and tokenizer.json in model_dir; the codec checkpoint in
// codec_dir.
void write_tiny_speech(const std::filesystem::path& model_dir, const std::filesystem::path& codec_dir);

}  // namespace tessel::audio::tts_test_support
