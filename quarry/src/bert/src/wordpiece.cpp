/*
 * Loads a WordPiece tokenizer from JSON and turns text into token ids. Text is decoded to code
 * points, normalized, split into words at white space and punctuation, and each word is cut into
 * vocabulary pieces. parse refuses settings this code does not implement and resolves the special
 * tokens, so encoding needs no error path. encode and pre_tokenize share the normalizing and
 * splitting steps, and encode stops early once its token limit is reached.
 */
#include "quarry/bert/wordpiece.h"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "common/read_file.h"

namespace quarry::bert {

namespace {

// White space as the tokenizers of these models define it (Unicode White_Space).
bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  // These three are control characters by category, but count as white space here so that cleaning
  // turns them into spaces.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // All ASCII symbols count, including those Unicode does not class as punctuation, such as $, +
  // and ~.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Covers ideographs only. Kana and Hangul are outside these ranges, so they are not split into
// single characters.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_utf8(std::string& out, char32_t c) {
  // Four bytes hold any Unicode code point in UTF-8.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // An upper bound, since every code point takes at least one byte.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Stepping one byte guarantees progress and resumes at the next one: 'a', 0xFF, 'b' decodes to
    // 'a', U+FFFD, 'b'.
    if (n <= 0) {
      out.push_back(0xFFFD);
      n = 1;
    } else {
      out.push_back(static_cast<char32_t>(c));
    }
    p += n;
    left -= n;
  }
  return out;
}

// A missing field and an explicit null both mean the fallback; any other non-boolean is an error.
Result<bool> optional_bool(const nlohmann::json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return common::fail(Error(std::string("normalizer field \"") + key + "\" is not a boolean"));
  return it->get<bool>();
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::parse(std::string_view json_text) {
  nlohmann::json json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return common::fail(Error("not a JSON object"));
  WordPieceTokenizer tok;

  // Members are looked up with a null fallback: the JSON library's operator[] on a missing key
  // of a constant object is undefined.
  auto member = [](const nlohmann::json& object, const char* key) -> const nlohmann::json& {
    // Static, so the returned reference stays valid after the call. Non-objects also give it,
    // which lets lookups be chained without checks.
    static const nlohmann::json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(key);
    return it == object.end() ? absent : *it;
  };
  const auto& model = member(json, "model");
  if (!model.is_object()) return common::fail(Error("missing \"model\""));
  if (model.contains("type") && model["type"] != "WordPiece")
    return common::fail(Error("model type " + model["type"].dump() + " is not supported (expected \"WordPiece\")"));
  if (!model.contains("vocab") || !model["vocab"].is_object() || model["vocab"].empty())
    return common::fail(Error("the model has no vocab"));
  for (const auto& [token, id] : model["vocab"].items()) {
    // The range is checked before the id is narrowed to int32_t.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > INT32_MAX)
      return common::fail(Error("vocab entry \"" + token + "\" has no valid id"));
    tok.vocab_.emplace(token, static_cast<int32_t>(id.get<uint64_t>()));
    // Ids may come in any order and have gaps, so the maximum is tracked instead of using the
    // vocab's size.
    tok.max_id_ = std::max(tok.max_id_, static_cast<int32_t>(id.get<uint64_t>()));
  }
  if (auto it = model.find("continuing_subword_prefix"); it != model.end() && it->is_string())
    tok.continuation_prefix_ = it->get<std::string>();
  if (auto it = model.find("max_input_chars_per_word"); it != model.end() && it->is_number_unsigned())
    tok.max_input_chars_per_word_ = it->get<size_t>();
  std::string unk = "[UNK]";
  if (auto it = model.find("unk_token"); it != model.end() && it->is_string()) unk = it->get<std::string>();
  // Must follow the vocab loop, as token_id searches vocab_. Only the unknown token can be renamed
  // by the file; [CLS] and [SEP] are fixed.
  for (auto [name, slot] : {std::pair<std::string, int32_t*>{unk, &tok.unk_id_}, {"[CLS]", &tok.cls_id_},
                            {"[SEP]", &tok.sep_id_}}) {
    auto id = tok.token_id(name);
    if (!id) return common::fail(Error("the vocab has no " + name + " token"));
    *slot = *id;
  }

  const auto& normalizer = member(json, "normalizer");
  // An absent or null normalizer is valid: text is then only decoded.
  if (normalizer.is_null()) {
    tok.normalize_ = false;
  } else if (member(normalizer, "type") == "BertNormalizer") {
    tok.normalizer_.clean_text = TRY(optional_bool(normalizer, "clean_text", true));
    tok.normalizer_.handle_chinese_chars = TRY(optional_bool(normalizer, "handle_chinese_chars", true));
    tok.normalizer_.lowercase = TRY(optional_bool(normalizer, "lowercase", true));
    // Unset accent stripping follows lower-casing, as in the original BERT tokenizer.
    tok.normalizer_.strip_accents = TRY(optional_bool(normalizer, "strip_accents", tok.normalizer_.lowercase));
  } else {
    return common::fail(Error("normalizer " + normalizer.dump() + " is not supported (expected BertNormalizer)"));
  }

  const auto& pre = member(json, "pre_tokenizer");
  // Unlike the normalizer, this one is required, since an absent entry has no matching type
  // either.
  if (member(pre, "type") != "BertPreTokenizer")
    return common::fail(Error("pre_tokenizer " + pre.dump() + " is not supported (expected BertPreTokenizer)"));
  return tok;
}

Result<WordPieceTokenizer> WordPieceTokenizer::read(const std::filesystem::path& path) {
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error("could not open " + path.string()));
  return with_context(parse(*text), "invalid tokenizer " + path.string());
}

std::optional<int32_t> WordPieceTokenizer::token_id(const std::string& token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// Handles each code point in turn: clean, surround ideographs with spaces, decompose, drop
// accents, lower-case. With accent stripping and lower-casing on, U+00C9 becomes E and U+0301, the
// mark is dropped, and 'e' remains.
std::vector<char32_t> WordPieceTokenizer::normalize_code_points(std::string_view text) const {
  std::vector<char32_t> in = decode_utf8(text);
  if (!normalize_) return in;
  std::vector<char32_t> out;
  out.reserve(in.size() + 8);
  utf8proc_int32_t parts[16];
  for (char32_t c : in) {
    if (normalizer_.clean_text) {
      // Control characters are dropped before the white space test, so U+000B and U+0085 vanish
      // and join their neighbours, while a tab becomes a space.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    // The spaces make each ideograph a word of its own in for_each_word.
    bool spaced = normalizer_.handle_chinese_chars && is_chinese_char(c);
    if (spaced) out.push_back(' ');
    utf8proc_ssize_t count = 1;
    parts[0] = static_cast<utf8proc_int32_t>(c);
    if (normalizer_.strip_accents) {
      int boundclass = 0;
      // Canonical decomposition, which nothing recomposes later: the Hangul syllable U+AC00 leaves
      // as U+1100 U+1161.
      count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 16, UTF8PROC_DECOMPOSE, &boundclass);
      // utf8proc returns a negative error, or the length needed when the buffer is too small;
      // either way the character is kept whole.
      if (count < 1 || count > 16) {
        count = 1;
        parts[0] = static_cast<utf8proc_int32_t>(c);
      }
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      utf8proc_int32_t p = parts[i];
      if (normalizer_.strip_accents && utf8proc_category(p) == UTF8PROC_CATEGORY_MN) continue;
      if (normalizer_.lowercase) {
        if (p == 0x130) {  // the one character whose lower case is two: i and a combining dot
          out.push_back('i');
          out.push_back(0x307);
          continue;
        }
        p = utf8proc_tolower(p);
      }
      out.push_back(static_cast<char32_t>(p));
    }
    if (spaced) out.push_back(' ');
  }
  return out;
}

std::string WordPieceTokenizer::normalize(std::string_view text) const {
  std::string out;
  for (char32_t c : normalize_code_points(text)) append_utf8(out, c);
  return out;
}

namespace {

// Calls `word(std::vector<char32_t>)` for each word; stops when it returns false.
template <class F>
void for_each_word(const std::vector<char32_t>& text, F&& word) {
  // White space separates words and is dropped, while each punctuation mark is a word itself:
  // "don't, ok" gives don, ', t, a comma and ok. The buffer is reused, so a callback must not keep
  // a reference to it.
  std::vector<char32_t> current;
  for (char32_t c : text) {
    if (is_whitespace(c)) {
      if (!current.empty() && !word(current)) return;
      current.clear();
    } else if (is_punctuation(c)) {
      // The pending word goes out before the mark, which keeps text order.
      if (!current.empty() && !word(current)) return;
      current.assign(1, c);
      if (!word(current)) return;
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The result is ignored because no words follow.
  if (!current.empty()) word(current);
}

}  // namespace

std::vector<std::string> WordPieceTokenizer::pre_tokenize(std::string_view text) const {
  std::vector<std::string> words;
  for_each_word(normalize_code_points(text), [&](const std::vector<char32_t>& word) {
    std::string utf8;
    for (char32_t c : word) append_utf8(utf8, c);
    words.push_back(std::move(utf8));
    // Never stops early, so all words are returned, with no token limit.
    return true;
  });
  return words;
}

// Greedy longest match from the left. With prefix "##" and a vocab holding only un, ##aff and
// ##able, "unaffable" gives these three pieces. Returns whether another id still fits; on entry
// ids.size() must be below `limit`.
bool WordPieceTokenizer::add_word(const std::vector<char32_t>& word, std::vector<int32_t>& ids, size_t limit) const {
  // Counted in code points, not bytes. The bound also limits the cost of the search below, which
  // may try every end for each start.
  if (word.size() > max_input_chars_per_word_) {
    ids.push_back(unk_id_);
    return ids.size() < limit;
  }
  // Byte offsets of each code point, so candidate pieces are substrings of one UTF-8 string.
  std::string utf8;
  std::vector<size_t> offsets;
  for (char32_t c : word) {
    offsets.push_back(utf8.size());
    append_utf8(utf8, c);
  }
  // The closing offset lets offsets[end] work for end == word.size(): for "éa" the offsets are 0,
  // 2, 3.
  offsets.push_back(utf8.size());

  size_t first_piece = ids.size();
  std::string candidate;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    std::optional<int32_t> found;
    for (; end > start; --end) {
      candidate.clear();
      // Pieces after the first are stored in the vocab with the continuation prefix, so they match
      // only inside a word.
      if (start > 0) candidate = continuation_prefix_;
      candidate.append(utf8, offsets[start], offsets[end] - offsets[start]);
      found = token_id(candidate);
      if (found) break;
    }
    if (!found) {  // a word with any piece missing from the vocab is unknown as a whole
      // Takes back the pieces this word has already added, leaving those of earlier words.
      ids.resize(first_piece);
      ids.push_back(unk_id_);
      return ids.size() < limit;
    }
    ids.push_back(*found);
    start = end;
  }
  // One word can overshoot by several pieces: with limit 5 and 4 ids present, three pieces make 7,
  // which is cut to 5.
  if (ids.size() > limit) ids.resize(limit);
  return ids.size() < limit;
}

std::vector<int32_t> WordPieceTokenizer::encode(std::string_view text, size_t max_tokens) const {
  // For max_tokens 8 the limit is 7: [CLS], up to six pieces, then [SEP]. Values below 2 act as 2,
  // so the result is never shorter than those two tokens.
  size_t limit = std::max<size_t>(max_tokens, 2) - 1;  // leaves room for [SEP]
  std::vector<int32_t> ids{cls_id_};
  // With a limit of 1 there is no room for text, and add_word would still append an unknown id
  // without trimming.
  if (ids.size() < limit) {
    for_each_word(normalize_code_points(text),
                  [&](const std::vector<char32_t>& word) { return add_word(word, ids, limit); });
  }
  ids.push_back(sep_id_);
  return ids;
}

}  // namespace quarry::bert
