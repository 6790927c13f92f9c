#pragma once
// Text to speech: the talker's prompt, the greedy frame loop (one talker step for each frame's
// first code, fifteen code-predictor steps for the rest) and the codec decode, giving mono f32
// samples at 24 kHz.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/audio/tts_model.h"
#include "tessel/audio/tts_tokenizer.h"

namespace tessel::audio::tts {

inline constexpr int32_t kMaxFrames = 2048;
inline constexpr uint32_t kSpeechSampleRate = 24000;
inline constexpr size_t kCodesPerFrame = 16;
// A prompt of n ids leaves n - 8 trailing positions, one fed with each frame after the first:
// the spoken tokens after the first, then the end-of-text marker. Frames after the last one
// (2047 of them at most) are what can carry them.
inline constexpr size_t kPromptOverhead = 8;
inline constexpr size_t kMaxTrailing = size_t(kMaxFrames) - 1;

// The networks one synthesis drives, in the terms of the loop. The model's own set runs the
// talker, the code predictor and the codec decoder with one call's caches; tests and benchmarks
// stand in for it.
class SynthesisNetworks {
 public:
  virtual ~SynthesisNetworks() = default;
  // The talker's text embedding and projection: ids I32 [1, n] -> [1, n, hidden].
  virtual TtsResult<Array> embed_text(const Array& ids) = 0;
  // The talker's codec embedding: ids I32 [1, k] -> [1, k, hidden].
  virtual TtsResult<Array> embed_codec(const Array& ids) = 0;
  // The code predictor's embedding of code group `table` + 1: one code -> [1, 1, hidden].
  virtual TtsResult<Array> embed_group_code(size_t table, int32_t code) = 0;
  // Talker width to predictor width.
  virtual TtsResult<Array> project(const Array& x) = 0;
  // One talker step over x [1, L, hidden] at positions offset .. offset + L - 1.
  virtual TtsResult<TalkerModel::Output> talker(const Array& x, int32_t offset) = 0;
  // Forgets what the code predictor has seen; called before each frame's predictor steps.
  virtual void clear_predictor() = 0;
  virtual TtsResult<Array> predictor(const Array& x, int32_t offset, size_t head) = 0;
  // Code frames I32 [1, 16, T] to samples.
  virtual TtsResult<std::vector<float>> decode(const Array& codes) = 0;
};

struct Speech {
  std::vector<float> samples;
  uint32_t sample_rate = kSpeechSampleRate;
};

// The whole synthesis on a loaded model: `ids` is the prompt of TtsTokenizer::encode_prompt,
// `speaker` the voice's talker id. Stops at end of speech or after kMaxFrames frames.
TtsResult<Speech> run_synthesis(SynthesisNetworks& networks, const TtsConfig& config, const std::vector<uint32_t>& ids,
                                uint32_t speaker);

// The checks before any work, in order: the text is not blank, the voice is a key of spk_id,
// and the weights are there (loaded now when absent). True when this call loaded them.
TtsResult<bool> prepare_synthesis(std::string_view text, std::string_view voice, TtsModel& model);

// prepare_synthesis, then the prompt and the loop on the model's own networks.
TtsResult<Speech> synthesize(std::string_view text, std::string_view voice, TtsModel& model,
                             const TtsTokenizer& tokenizer);

// The model's own networks, with one call's caches: the runtime device for every operation.
std::unique_ptr<SynthesisNetworks> model_networks(const TalkerModel& talker, const CodecDecoder& codec,
                                                  const TtsConfig& config, Device device);

}  // namespace tessel::audio::tts
