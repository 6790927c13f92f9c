#pragma once
// The transcription front end built from a loaded model and tokenizer: the mel extractor for the
// model's band count and the token lists decoding must suppress. Read-only once built; a new
// one per request shares the model and tokenizer.

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/audio/mel.h"
#include "tessel/audio/transcription.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokenizer.h"

namespace tessel::audio {

class Transcriber {
 public:
  // Fails for a band count of 0, for a vocabulary size no Whisper checkpoint has, and for a
  // tokenizer whose special tokens sit elsewhere than the model's vocabulary puts them.
  static WhisperResult<Transcriber> create(std::shared_ptr<const WhisperModel> model,
                                           std::shared_ptr<const WhisperTokenizer> tokenizer);

  // Mono 16 kHz samples of any length, in 30-second windows: each window starts at the last
  // timestamp the one before it produced, and the text of a window is the prompt context of
  // the next. Every tensor operation runs on `device`.
  WhisperResult<Transcription> transcribe(std::span<const float> samples, const TranscribeOptions& options,
                                          Device device) const;
  // The same loop over another window source (a scripted or timed one).
  WhisperResult<Transcription> transcribe_with(WindowSource& source, std::span<const float> samples,
                                               const TranscribeOptions& options) const;

  const MelExtractor& mel() const { return mel_; }
  // The model's special ids, placed by its vocabulary size.
  const WhisperVocab& vocab() const { return vocab_; }
  // Masked at every step.
  const std::vector<uint32_t>& suppress_tokens() const { return suppress_tokens_; }
  // Masked at the first step of a window: end of text, then the ids of " ".
  const std::vector<uint32_t>& suppress_blank() const { return suppress_blank_; }
  const WhisperModel& model() const { return *model_; }
  const WhisperTokenizer& tokenizer() const { return *tokenizer_; }

 private:
  Transcriber(MelExtractor mel, WhisperVocab vocab, std::shared_ptr<const WhisperModel> model,
              std::shared_ptr<const WhisperTokenizer> tokenizer)
      : mel_(std::move(mel)), vocab_(vocab), model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

  MelExtractor mel_;
  WhisperVocab vocab_;
  std::vector<uint32_t> suppress_tokens_;
  std::vector<uint32_t> suppress_blank_;
  std::shared_ptr<const WhisperModel> model_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
};

}  // namespace tessel::audio
