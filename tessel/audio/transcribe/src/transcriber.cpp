/*
 * Builds a Transcriber from a shared model and tokenizer, and refuses the pair if the mel
 * extractor cannot be made, the vocabulary size is unsupported or the tokenizer does not match it.
 */
#include "tessel/audio/transcriber.h"

namespace tessel::audio {

WhisperResult<Transcriber> Transcriber::create(std::shared_ptr<const WhisperModel> model,
                                               std::shared_ptr<const WhisperTokenizer> tokenizer) {
  auto mel = MelExtractor::create(model->config.n_mels);
  if (!mel.ok()) return common::fail(WhisperError::mlx("mel extractor: " + mel.error().display()));
  const std::optional<WhisperVocab> vocab = WhisperVocab::of_size(model->config.n_vocab);
  if (!vocab) return common::fail(WhisperError::config(unsupported_vocab_message(model->config.n_vocab)));
  if (auto matches = tokenizer->check_matches(*vocab); !matches.ok())
    return common::fail(WhisperError::config(matches.error().message));
  // Both pointers are moved from here, so the lists below go through t's own members.
  Transcriber t(std::move(mel).value(), *vocab, std::move(model), std::move(tokenizer));
  t.suppress_tokens_ = t.tokenizer_->suppress_tokens(t.vocab_);
  t.suppress_blank_ = {t.vocab_.end_of_text};
  // Failing to encode a space is no error; the list then holds end_of_text alone.
  if (auto space = t.tokenizer_->encode(" "); space.ok())
    t.suppress_blank_.insert(t.suppress_blank_.end(), space->begin(), space->end());
  return t;
}

}  // namespace tessel::audio
