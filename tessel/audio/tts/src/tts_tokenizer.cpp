/*
 * Builds the text tokenizer of a model folder and turns text into the id sequence of a prompt.
 * TtsTokenizer::from_path reads tokenizer.json when there is one; otherwise it assembles the same
 * document in memory from vocab.json, merges.txt and the added tokens named in
 * tokenizer_config.json. encode passes text straight to the inner tokenizer, while encode_prompt
 * wraps the spoken text between a role prefix and a closing suffix whose id counts must come out
 * exactly.
 */
#include "tessel/audio/tts_tokenizer.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::audio::tts {
namespace {

// A file "exists" when its metadata can be read.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be looked up simply counts as
  // absent.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// A decimal key: an optional plus sign, then at least one digit and nothing else, within 32 bits.
std::optional<uint32_t> parse_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  // Catches both an empty key and a lone "+". A second plus sign, as in "++7", fails the digit
  // test below.
  if (key.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
    // Testing after every digit keeps value within 32 bits, so the next multiplication by ten
    // cannot overflow the 64-bit total however long the key is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(value);
}

// Merge lines "a b"; the "#version" line the files start with is not a merge.
TtsResult<nlohmann::json> read_merges(const std::string& text) {
  nlohmann::json merges = nlohmann::json::array();
  size_t line_number = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For a last line without a newline this moves past the end of the text, which ends the loop.
    start = end + 1;
    // Counted before blank and version lines are skipped, so the number in an error matches the
    // line in the file.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with("#version")) continue;
    const size_t space = line.find(' ');
    // "a b" passes; "a b c" fails on its second space and " b" on its empty left half.
    if (space == std::string::npos || space == 0 || line.find(' ', space + 1) != std::string::npos)
      return common::fail(TtsError::tokenizer("merges.txt: invalid merge at line " + std::to_string(line_number)));
    // File order is kept because BPE ranks merges by their position in this list.
    merges.push_back(nlohmann::json::array({line.substr(0, space), line.substr(space + 1)}));
  }
  return merges;
}

TtsResult<std::shared_ptr<const tokenizer::Tokenizer>> assemble(const std::filesystem::path& dir) {
  auto vocab_text = common::read_whole_file(dir / "vocab.json");
  if (!vocab_text.ok()) return common::fail(TtsError::tokenizer("vocab.json: " + vocab_text.error().message()));
  // With exceptions turned off, bad JSON yields a discarded value, which the next line tests.
  nlohmann::json vocab = nlohmann::json::parse(*vocab_text, nullptr, false);
  if (vocab.is_discarded() || !vocab.is_object())
    return common::fail(TtsError::tokenizer("vocab.json is not a JSON object of tokens to ids"));
  auto merges_text = common::read_whole_file(dir / "merges.txt");
  if (!merges_text.ok()) return common::fail(TtsError::tokenizer("merges.txt: " + merges_text.error().message()));

  const nlohmann::json byte_level = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  nlohmann::json doc = {{"normalizer", nullptr},
                        {"pre_tokenizer", byte_level},
                        {"post_processor", nullptr},
                        {"decoder", byte_level},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", TRY(read_merges(*merges_text))}}}};

  std::vector<SelectedAddedToken> selected;
  // This file is optional: if it cannot be read, the tokenizer is built without added tokens.
  if (auto config = common::read_whole_file(dir / "tokenizer_config.json"); config.ok())
    selected = select_added_tokens(*config);
  // Ids as a tokenizer gives them when tokens are added: a token already in the vocabulary keeps
  // its id; a new one takes the next id after the vocabulary and the tokens added before it.
  nlohmann::json added = nlohmann::json::array();
  std::map<std::string, uint32_t> assigned;
  uint64_t next = vocab.size();
  for (const SelectedAddedToken& token : selected) {
    // The tokens come sorted by their configured id, so for repeated content the lowest one wins.
    // The configured id sets only this order, not the id given out.
    if (assigned.count(token.content)) continue;
    uint64_t id = next;
    if (auto it = vocab.find(token.content); it != vocab.end() && it->is_number_unsigned()) {
      id = it->get<uint64_t>();
    } else {
      ++next;
    }
    if (id > UINT32_MAX) return common::fail(TtsError::tokenizer("added token ids run past 32 bits"));
    // Covers vocabulary ids beyond the entry count. With 100 entries the first new token gets 100;
    // if a token is then found in the vocabulary at id 150, the next new one gets 151.
    next = std::max(next, id + 1);
    assigned[token.content] = uint32_t(id);
    added.push_back({{"id", id},
                     {"content", token.content},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", !token.special},
                     {"special", token.special}});
  }
  doc["added_tokens"] = added;
  auto inner = tokenizer::Tokenizer::from_json(doc);
  if (!inner.ok()) return common::fail(TtsError::tokenizer(inner.error().message));
  return std::move(inner).value();
}

}  // namespace

// Never fails: text that is not the expected JSON gives an empty list, and an entry with a bad
// key, a value that is no object or no string content is skipped. A missing or non-boolean
// "special" counts as false.
std::vector<SelectedAddedToken> select_added_tokens(std::string_view tokenizer_config_text) {
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(tokenizer_config_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto decoder = doc.find("added_tokens_decoder");
  if (decoder == doc.end() || !decoder->is_object()) return {};
  std::vector<SelectedAddedToken> selected;
  for (const auto& [key, value] : decoder->items()) {
    const std::optional<uint32_t> id = parse_key(key);
    if (!id || !value.is_object()) continue;
    auto content = value.find("content");
    if (content == value.end() || !content->is_string()) continue;
    auto special = value.find("special");
    selected.push_back({*id, content->get<std::string>(),
                        special != value.end() && special->is_boolean() && special->get<bool>()});
  }
  // Keys are ordered as numbers, since as text "10" would come before "9". Equal ids, such as "7"
  // and "+7", keep their file order, which ordered_json preserves.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const SelectedAddedToken& a, const SelectedAddedToken& b) { return a.id < b.id; });
  return selected;
}

// A tokenizer.json takes precedence over the vocab and merges pair. Finding neither is a model
// load error, while a file that is found but unusable is a tokenizer error.
TtsResult<std::shared_ptr<const TtsTokenizer>> TtsTokenizer::from_path(const std::filesystem::path& dir) {
  std::shared_ptr<const tokenizer::Tokenizer> inner;
  if (file_exists(dir / "tokenizer.json")) {
    auto loaded = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
    if (!loaded.ok()) return common::fail(TtsError::tokenizer(loaded.error().message));
    inner = std::move(loaded).value();
  } else if (file_exists(dir / "vocab.json") && exists(dir / "merges.txt")) {
    inner = TRY(assemble(dir));
  } else {
    return common::fail(
        TtsError::model_load("tokenizer.json (or vocab.json + merges.txt) not found at " + dir.string()));
  }
  return std::shared_ptr<const TtsTokenizer>(new TtsTokenizer(std::move(inner), dir));
}

TtsResult<std::vector<uint32_t>> TtsTokenizer::encode(std::string_view text) const {
  auto ids = inner_->encode(text);
  if (!ids.ok()) return common::fail(TtsError::tokenizer(ids.error().message));
  return std::move(ids).value();
}

// The three parts are encoded separately and joined as ids, so no merge can span the seam between
// a marker and the text. The spoken ids therefore start at index kRolePrefixIds and stop
// kClosingSuffixIds before the end.
TtsResult<std::vector<uint32_t>> TtsTokenizer::encode_prompt(std::string_view text) const {
  auto marker = [&](std::string_view name, std::string_view marker_text, size_t want) -> TtsResult<std::vector<uint32_t>> {
    std::vector<uint32_t> ids = TRY(encode(marker_text));
    // A tokenizer that lacks the chat markers as added tokens splits them into many ids; the count
    // exposes that here instead of passing on a malformed prompt.
    if (ids.size() != want)
      return common::fail(TtsError::tokenizer(std::string(name) + " encodes to " + std::to_string(ids.size()) +
                                              " ids, not " + std::to_string(want) + ", with the tokenizer at " +
                                              dir_.string()));
    return ids;
  };
  std::vector<uint32_t> ids = TRY(marker("the role prefix", kRolePrefix, kRolePrefixIds));
  auto spoken = inner_->encode_plain(text);
  if (!spoken.ok()) return common::fail(TtsError::tokenizer(spoken.error().message));
  if (spoken->empty()) return common::fail(TtsError::tokenizer("the text encodes to no ids"));
  ids.insert(ids.end(), spoken->begin(), spoken->end());
  const std::vector<uint32_t> suffix = TRY(marker("the closing suffix", kClosingSuffix, kClosingSuffixIds));
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

}  // namespace tessel::audio::tts
