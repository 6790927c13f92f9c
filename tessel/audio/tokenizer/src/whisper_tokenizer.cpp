/*
 * Wraps the general tokenizer for Whisper: text becomes ids, ids become text without control or
 * timestamp tokens, and failures become a TokenizerError that says which stage failed. It also
 * compares the special tokens in the file with the ids a model's vocabulary expects, and builds
 * the list of ids that decoding must mask. That list is computed by a free function that takes the
 * encoder as a callback, so it also runs without a tokenizer file.
 */
#include "tessel/audio/whisper_tokenizer.h"

#include <set>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/audio/whisper_tokens.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::audio {
namespace {

constexpr const char* kTarget = "tessel_audio::tokenizer";

// Escapes only quotes and backslashes; line breaks and other control characters pass through as
// they are.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Candidates that are punctuation or symbols rather than speech.
const std::vector<std::string>& suppress_candidates() {
  static const std::vector<std::string> candidates = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{",
      "|", "}", "~", "\u300C", "\u300D", "\u300E", "\u300F",
      "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]",
      "{{", "}}", "\u266A\u266A", "\u266A\u266A\u266A",
      "\u2669", "\u266A", "\u266B", "\u266C", "\u266D", "\u266E", "\u266F",
  };
  return candidates;
}

// The size test keeps out the doubled and tripled notes, which are 6 and 9 bytes long and so must
// encode to a single id to be suppressed.
bool is_music_sign(const std::string& candidate) {
  // U+2669 to U+266F: E2 99 A9 to E2 99 AF.
  return candidate.size() == 3 && uint8_t(candidate[0]) == 0xE2 && uint8_t(candidate[1]) == 0x99 &&
         uint8_t(candidate[2]) >= 0xA9 && uint8_t(candidate[2]) <= 0xAF;
}

}  // namespace

std::string TokenizerError::display() const {
  switch (kind) {
    case Kind::Load: return "tokenizer load error: " + message;
    case Kind::Encode: return "tokenizer encode error: " + message;
    case Kind::Decode: return "tokenizer decode error: " + message;
  }
  return message;
}

std::string TokenizerError::debug() const {
  const char* name = kind == Kind::Load ? "Load" : kind == Kind::Encode ? "Encode" : "Decode";
  return std::string(name) + "(" + debug_quoted(message) + ")";
}

std::string_view whisper_task_name(WhisperTask task) {
  return task == WhisperTask::Transcribe ? "Transcribe" : "Translate";
}

TokenizerResult<std::shared_ptr<const WhisperTokenizer>> WhisperTokenizer::from_path(
    const std::filesystem::path& dir) {
  const auto file = dir / "tokenizer.json";
  auto inner = tokenizer::Tokenizer::from_file(file);
  if (!inner.ok())
    return common::fail(TokenizerError{TokenizerError::Kind::Load, file.string() + ": " + inner.error().message});
  COMMON_LOG(common::LogLevel::Debug, kTarget, "WhisperTokenizer loaded");
  return std::shared_ptr<const WhisperTokenizer>(new WhisperTokenizer(std::move(inner).value()));
}

TokenizerResult<std::vector<uint32_t>> WhisperTokenizer::encode(std::string_view text) const {
  auto ids = inner_->encode(text);
  if (!ids.ok()) return common::fail(TokenizerError{TokenizerError::Kind::Encode, ids.error().message});
  return std::move(ids).value();
}

// Ids above the last text id are removed before the inner tokenizer sees them, so timestamps and
// control tokens leave no trace in the text. A list of nothing else decodes like an empty one.
TokenizerResult<std::string> WhisperTokenizer::decode(std::span<const uint32_t> ids) const {
  std::vector<uint32_t> text_ids;
  text_ids.reserve(ids.size());
  for (uint32_t id : ids)
    if (id <= whisper_tokens::kLastText) text_ids.push_back(id);
  auto text = inner_->decode(text_ids, true);
  if (!text.ok()) return common::fail(TokenizerError{TokenizerError::Kind::Decode, text.error().message});
  return std::move(text).value();
}

std::vector<uint32_t> WhisperTokenizer::suppress_tokens(const WhisperVocab& vocab) const {
  return suppress_tokens_with([this](std::string_view text) { return encode(text); }, vocab);
}

std::optional<uint32_t> WhisperTokenizer::token_id(std::string_view text) const { return inner_->token_to_id(text); }

// Catches a tokenizer.json paired with the wrong model. With one language fewer, for example,
// every id after the languages sits one lower, and decoding would run on with the wrong control
// tokens. The first mismatch is reported.
TokenizerResult<void> WhisperTokenizer::check_matches(const WhisperVocab& vocab) const {
  // The no-speech token had another name before the 100-language vocabulary.
  const std::pair<const char*, uint32_t> expected[] = {
      {"<|endoftext|>", vocab.end_of_text},       {"<|startoftranscript|>", vocab.start_of_transcript},
      {"<|en|>", vocab.first_language()},        {"<|translate|>", vocab.translate},
      {"<|transcribe|>", vocab.transcribe},      {"<|startoflm|>", vocab.start_of_lm},
      {"<|startofprev|>", vocab.start_of_previous}, {"<|nospeech|>", vocab.no_speech},
      {"<|nocaptions|>", vocab.no_speech},       {"<|notimestamps|>", vocab.no_timestamps},
      {"<|0.00|>", vocab.first_timestamp},
  };
  for (const auto& [text, id] : expected) {
    const std::optional<uint32_t> found = token_id(text);
    // A name the file lacks is no mismatch, which lets both names of the no-speech token stand in
    // the table with the same id.
    if (!found || *found == id) continue;
    return common::fail(TokenizerError{
        TokenizerError::Kind::Load, "tokenizer.json does not belong to this model: " + std::string(text) + " is id " +
                                        std::to_string(*found) + " there, but " + std::to_string(id) + " in the " +
                                        vocab.describe() + " vocabulary of " + std::to_string(vocab.n_vocab) +
                                        " ids the model has"});
  }
  return {};
}

// A text that fails to encode or gives no ids is skipped, so the result holds at least the fixed
// control ids.
std::vector<uint32_t> suppress_tokens_with(const EncodeFn& encode, const WhisperVocab& vocab) {
  std::set<uint32_t> ids;
  // These two count by their first id even when they encode to several, unlike the candidates
  // below.
  for (const char* lead : {" -", " '"}) {
    auto e = encode(lead);
    if (e.ok() && !e->empty()) ids.insert(e->front());
  }
  for (const std::string& candidate : suppress_candidates()) {
    const bool music = is_music_sign(candidate);
    // Both forms are tried because a symbol after a space can have an id of its own, different
    // from the bare one.
    for (const std::string& text : {candidate, " " + candidate}) {
      auto e = encode(text);
      // The first id of a longer encoding may also begin ordinary text, so masking it would cost
      // real words; "((" split into two ids therefore adds nothing. Music signs are the exception
      // and give their first id however many they take.
      if (e.ok() && !e->empty() && (e->size() == 1 || music)) ids.insert(e->front());
    }
  }
  for (uint32_t fixed : {vocab.start_of_transcript, vocab.transcribe, vocab.translate, vocab.no_speech})
    ids.insert(fixed);
  // The set makes the list ascending and free of duplicates, so it can be searched by bisection.
  return {ids.begin(), ids.end()};
}

}  // namespace tessel::audio
