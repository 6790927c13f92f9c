#include "tessel/server/engine/logprobs.h"

#include <array>

#include "common/utf8.h"

namespace tessel::server::engine {
namespace {

struct Piece {
  std::string text;
  std::vector<uint8_t> bytes;
};

// What the token adds to the answer. Vocabulary entries are the tokenizer's internal spelling
// ("Ġ" for a space in byte-level vocabularies, "▁" in SentencePiece ones), so the text comes
// from the decoder. A SentencePiece decoder that drops the leading space of a text's first token
// gets the token after a copy of itself, and the part past that first copy is taken. A token
// that ends inside a character reads as U+FFFD, as the decoder gives it.
Piece piece_of(const tokenizer::Tokenizer& tokenizer, TokenizerKind kind, uint32_t id) {
  const std::array<uint32_t, 2> twice{id, id};
  auto alone = tokenizer.decode(std::span(twice).first(1), false);
  if (alone.ok() && !alone->empty()) {
    std::string text = std::move(*alone);
    if (kind == TokenizerKind::SpmStrip) {
      auto pair = tokenizer.decode(twice, false);
      if (pair.ok() && pair->size() > text.size() && pair->starts_with(text)) text = pair->substr(text.size());
    }
    text = common::utf8_lossy(text);
    return {text, std::vector<uint8_t>(text.begin(), text.end())};
  }
  std::string text = models::resolve_piece(&tokenizer, true, id);
  return {text, std::vector<uint8_t>(text.begin(), text.end())};
}

}  // namespace

ChatLogprobContent resolve_logprobs(const models::StepLogprobs& step, uint32_t chosen_id,
                                    const tokenizer::Tokenizer& tokenizer, TokenizerKind kind) {
  ChatLogprobContent entry;
  Piece chosen = piece_of(tokenizer, kind, chosen_id);
  entry.token = std::move(chosen.text);
  entry.logprob = step.logprob;
  entry.bytes = std::move(chosen.bytes);
  entry.top_logprobs.reserve(step.top.size());
  for (const auto& [id, logprob] : step.top) {
    Piece piece = piece_of(tokenizer, kind, id);
    entry.top_logprobs.push_back(TopLogprob{std::move(piece.text), logprob, std::move(piece.bytes)});
  }
  return entry;
}

}  // namespace tessel::server::engine
