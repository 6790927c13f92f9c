/*
 * Assembles the stages read from tokenizer.json and runs them in both directions. Encoding picks
 * out added tokens, normalises the text between them, picks out added tokens again, cuts the rest
 * into pieces and lets the model append ids. Decoding maps ids back to strings and passes the
 * whole list through the decoder. Loading fills a private object and hands it out as const, and
 * the first stage that fails ends it with that stage's error.
 */
#include "tessel/tokenizer/tokenizer.h"

#include <nlohmann/json.hpp>

#include "added_vocabulary.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "bpe.h"
#include "decoder.h"
#include "normalizer.h"
#include "pre_tokenizer.h"

namespace tessel::tokenizer {

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

TokResult<std::shared_ptr<const Tokenizer>> Tokenizer::from_file(const std::filesystem::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(TokenizerError{"cannot read " + path.string() + ": " + bytes.error().message()});
  return from_json_text(*bytes);
}

TokResult<std::shared_ptr<const Tokenizer>> Tokenizer::from_json_text(std::string_view text) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line turns into an ordinary failure.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::fail(TokenizerError{"tokenizer.json is not valid JSON"});
  return from_json(doc);
}

TokResult<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return common::fail(TokenizerError{"tokenizer.json is not a JSON object"});
  // An absent key becomes null, which the normalizer and pre-tokenizer factories take as "no
  // stage". The model has no such fallback, so its key is checked separately below.
  auto member = [&](const char* key) { return doc.contains(key) ? doc[key] : nlohmann::json(); };
  std::shared_ptr<Tokenizer> t(new Tokenizer());
  t->normalizer_ = TRY(make_normalizer(member("normalizer")));
  t->pre_tokenizer_ = TRY(make_pre_tokenizer(member("pre_tokenizer")));
  if (!doc.contains("model")) return common::fail(TokenizerError{"tokenizer.json has no \"model\""});
  t->model_ = TRY(BpeModel::from_json(doc["model"]));
  t->decoder_ = TRY(make_decoder(member("decoder")));
  t->added_ = TRY(AddedVocabulary::from_json(member("added_tokens")));
  return std::shared_ptr<const Tokenizer>(std::move(t));
}

TokResult<std::vector<uint32_t>> Tokenizer::encode(std::string_view input) const { return encode_text(input, false); }

TokResult<std::vector<uint32_t>> Tokenizer::encode_plain(std::string_view input) const {
  return encode_text(input, true);
}

// Added tokens are looked for twice because some are defined on raw text and others on normalised
// text. "A" followed by a combining ring matches an added "Å" only in the second pass, once NFC
// has composed it.
TokResult<std::vector<uint32_t>> Tokenizer::encode_text(std::string_view input, bool skip_special) const {
  // Declared outside the block because input may go on to view it until the function returns.
  std::string repaired;
  if (!common::is_valid_utf8(input)) {
    repaired = common::utf8_lossy(input);
    input = repaired;
  }
  std::vector<uint32_t> ids;
  ids.reserve(input.size() / 3 + 1);
  std::vector<std::string> pieces;
  for (const auto& segment : added_->split(input, false, skip_special)) {
    if (segment.token) {
      ids.push_back(*segment.token);
      continue;
    }
    std::string text(segment.text);
    if (normalizer_) text = normalizer_->normalize(std::move(text));
    // Segments are views into input, so equal addresses mean offset 0. A segment behind an added
    // token starts later and fails the test.
    const bool at_input_start = segment.text.data() == input.data();
    for (const auto& part : added_->split(text, true, skip_special)) {
      if (part.token) {
        ids.push_back(*part.token);
        continue;
      }
      pieces.clear();
      pieces.emplace_back(part.text);
      // The flag needs both tests: the segment opens the input, and this part opens the segment's
      // normalised text.
      if (pre_tokenizer_) pre_tokenizer_->apply(pieces, at_input_start && part.text.data() == text.data());
      // Ids are appended straight to the result, so pieces must be visited in order. A model error
      // abandons the whole encode.
      for (const auto& piece : pieces) TRY_VOID(model_->tokenize(piece, ids));
    }
  }
  return ids;
}

TokResult<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    // Added tokens are looked up before the model, so their text wins for an id both know. An id
    // known to neither adds nothing to the output.
    if (const AddedToken* added = added_->by_id(id)) {
      if (skip_special_tokens && added->special) continue;
      tokens.push_back(added->content);
    } else if (const std::string* text = model_->id_to_token(id)) {
      tokens.push_back(*text);
    }
  }
  // The decoder gets the complete list since one character's bytes may be spread over several
  // tokens.
  if (decoder_) tokens = decoder_->decode_chain(std::move(tokens));
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Without a decoder nothing marks word boundaries, so tokens are joined with single spaces.
    if (!decoder_ && i > 0) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  size_t n = model_->vocab_size();
  if (!with_added_tokens) return n;
  for (const auto& t : added_->tokens())
    if (!model_->id_to_token(t.id)) ++n;
  return n;
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const AddedToken* added = added_->by_id(id)) return added->content;
  if (const std::string* text = model_->id_to_token(id)) return *text;
  return std::nullopt;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = added_->id_of(token)) return id;
  return model_->token_to_id(token);
}

// Tokens known only to the model, and unknown ids, are not special.
bool Tokenizer::is_special(uint32_t id) const {
  const AddedToken* added = added_->by_id(id);
  return added && added->special;
}

}  // namespace tessel::tokenizer
