#include "tessel/audio/transcription.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {

using namespace whisper_tokens;

WhisperResult<void> ModelWindowSource::encode(std::span<const float> window) {
  auto frames = mel_.extract_flat(window);
  if (!frames.ok()) return common::fail(WhisperError::mlx("mel: " + frames.error().display()));
  const Array input = TRY(Array::from_bytes(
      {reinterpret_cast<const uint8_t*>(frames->data()), frames->size() * sizeof(float)},
      {1, kMelFrames, int32_t(mel_.n_mels())}, mlx::Dtype::F32));
  features_ = TRY(model_.encoder.forward(input, device_));
  return {};
}

WhisperResult<uint32_t> ModelWindowSource::detect_language() {
  const int32_t start = int32_t(kStartOfTranscript);
  const Array token = TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(&start), sizeof start}, {1, 1},
                                            mlx::Dtype::I32));
  const TextDecoder::Output out = TRY(model_.decoder.forward(token, features_, 0, {}, {}, device_));
  const std::vector<float> row = TRY(logits_to_f32(out.logits, model_.config.n_vocab, device_));
  uint32_t best = kFirstLanguage;
  for (uint32_t id = kFirstLanguage; id < kTranslate && id < row.size(); ++id)
    if (row[id] > row[best]) best = id;
  return best;
}

WhisperResult<std::vector<uint32_t>> ModelWindowSource::decode(std::span<const uint32_t> prompt,
                                                               const DecodeFilters& filters) {
  return model_.greedy_decode(features_, prompt, filters, device_);
}

}  // namespace tessel::audio
