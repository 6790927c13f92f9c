#include "tessel/audio/transcriber.h"

#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {

WhisperResult<Transcriber> Transcriber::create(std::shared_ptr<const WhisperModel> model,
                                               std::shared_ptr<const WhisperTokenizer> tokenizer) {
  auto mel = MelExtractor::create(model->config.n_mels);
  if (!mel.ok()) return common::fail(WhisperError::mlx("mel extractor: " + mel.error().display()));
  // A 99-language checkpoint (51865 ids) would decode with every id from 50358 on shifted by
  // one: language, task and timestamp tokens would all be read wrongly, without an error.
  if (model->config.n_vocab != whisper_tokens::kVocabSize)
    return common::fail(WhisperError::config("n_vocab " + std::to_string(model->config.n_vocab) +
                                             " is not supported: the 100-language vocabulary of 51866 ids is required"));
  Transcriber t(std::move(mel).value(), std::move(model), std::move(tokenizer));
  t.suppress_tokens_ = t.tokenizer_->suppress_tokens();
  t.suppress_blank_ = {whisper_tokens::kEndOfText};
  if (auto space = t.tokenizer_->encode(" "); space.ok())
    t.suppress_blank_.insert(t.suppress_blank_.end(), space->begin(), space->end());
  return t;
}

}  // namespace tessel::audio
