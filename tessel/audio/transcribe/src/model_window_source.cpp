/*
 * Runs the Whisper model for one audio window at a time. encode turns the samples into mel frames
 * and keeps the encoder's output in features_, which detect_language and decode then read, so
 * encode has to come first for each window.
 */
#include "tessel/audio/transcription.h"

namespace tessel::audio {

WhisperResult<void> ModelWindowSource::encode(const AudioWindow& window) {
  auto frames = mel_.extract_flat(window.samples, window.before, window.after);
  if (!frames.ok()) return common::fail(WhisperError::mlx("mel: " + frames.error().display()));
  const Array input = TRY(Array::from_bytes(
      {reinterpret_cast<const uint8_t*>(frames->data()), frames->size() * sizeof(float)},
      {1, kMelFrames, int32_t(mel_.n_mels())}, mlx::Dtype::F32));
  features_ = TRY(model_.encoder.forward(input, device_));
  return {};
}

WhisperResult<uint32_t> ModelWindowSource::detect_language(const WhisperVocab& vocab) {
  const int32_t start = int32_t(vocab.start_of_transcript);
  const Array token = TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(&start), sizeof start}, {1, 1},
                                            mlx::Dtype::I32));
  const TextDecoder::Output out = TRY(model_.decoder.forward(token, features_, 0, {}, {}, device_));
  const std::vector<float> row = TRY(logits_to_f32(out.logits, model_.config.n_vocab, device_));
  const uint32_t first = vocab.first_language();
  uint32_t best = first;
  // Picks the likeliest token among the language ids alone. The row.size() bound stops the scan
  // where the logits end, a tie keeps the lower id, and if the loop has nothing to scan the first
  // language is returned.
  for (uint32_t id = first; id < first + vocab.n_languages && id < row.size(); ++id)
    if (row[id] > row[best]) best = id;
  return best;
}

WhisperResult<DecodedWindow> ModelWindowSource::decode(std::span<const uint32_t> prompt,
                                                       const DecodeFilters& filters) {
  return model_.greedy_decode(features_, prompt, filters, device_, stop_);
}

}  // namespace tessel::audio
