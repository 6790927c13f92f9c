/*
 * Turns the "normalizer" section of tokenizer.json into an object that rewrites text before it is
 * cut and encoded. make_normalizer picks the class from the "type" string and reads its options.
 * For a Sequence it calls itself on the entries and wraps the results in one object that runs them
 * in order. The objects hold only their settings and normalize is const, so a call depends on
 * nothing but its argument.
 */
#include "normalizer.h"

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/utf8.h"
#include "json_fields.h"
#include "regex.h"
#include "utf8.h"

namespace tessel::tokenizer {
namespace {

bool all_ascii(const std::string& s) {
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
  // for ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Applies one Unicode normalisation form; the utf8proc option bits given to the constructor select
// which one.
class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(int options) : options_(options) {}
  std::string normalize(std::string text) const override {
    if (all_ascii(text)) return text;  // every form leaves ASCII as it is
    utf8proc_uint8_t* out = nullptr;
    // The length is passed explicitly, so a zero byte inside the text does not end it. utf8proc
    // allocates the output with malloc and returns its length in bytes, or a negative error code.
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                          static_cast<utf8proc_option_t>(options_));
    if (n < 0) return text;  // input is valid UTF-8 by now; keep it rather than lose it
    // Copy before freeing: the buffer belongs to this call and must go back through free, not
    // delete.
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
  }

 private:
  int options_;
};

// Maps one code point to one code point, without looking at its neighbours.
class Lowercase final : public Normalizer {
 public:
  std::string normalize(std::string text) const override {
    std::string out;
    // Only a first guess, since a lower-case form can need more bytes: U+023A takes two and its
    // lower case U+2C65 takes three.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) common::utf8_append(out, static_cast<char32_t>(utf8proc_tolower(common::utf8_next(text, pos))));
    return out;
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string normalize(std::string text) const override {
    auto matches = pattern_.find_all(text);
    if (matches.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    // Matches come in ascending order without overlap, so copying the gap before each one keeps
    // all other text. With " " replaced by "_", "a b" has the match [1, 2) and becomes "a" + "_" +
    // "b".
    for (auto [b, e] : matches) {
      out.append(text, last, b - last);
      out += content_;
      last = e;
    }
    out.append(text, last, std::string::npos);
    return out;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  // Empty text stays empty, so the prefix never appears on its own.
  std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

// Narrows the byte range [b, e) from the chosen sides and cuts once at the end. Text of white
// space alone closes the range to nothing and gives an empty string.
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string text) const override {
    size_t b = 0, e = text.size();
    if (left_) {
      while (b < e) {
        // Decoding advances p, while b moves only once the character proves to be white space, so
        // the first kept character stays whole.
        size_t p = b;
        if (!is_unicode_whitespace(common::utf8_next(text, p))) break;
        b = p;
      }
    }
    if (right_) {
      while (e > b) {
        // UTF-8 decodes forwards only, so the start of the last character is found first; b bounds
        // the step back.
        const size_t s = common::utf8_char_start(text, e - 1, b);
        size_t p = s;
        if (!is_unicode_whitespace(common::utf8_next(text, p))) break;
        e = s;
      }
    }
    return text.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

// Each step receives the output of the one before, so the order in the file affects the result.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  std::string normalize(std::string text) const override {
    for (const auto& s : steps_) text = s->normalize(std::move(text));
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

TokResult<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& config) {
  if (config.is_null()) return std::unique_ptr<Normalizer>();
  // The order of these tests matters: operator[] on a const JSON object requires that the key
  // exists.
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string())
    return common::fail(TokenizerError{"normalizer: missing \"type\""});
  const std::string type = config["type"].get<std::string>();
  if (type == "NFC") return std::unique_ptr<Normalizer>(new UnicodeForm(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (type == "NFD") return std::unique_ptr<Normalizer>(new UnicodeForm(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (type == "NFKC")
    return std::unique_ptr<Normalizer>(new UnicodeForm(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (type == "NFKD")
    return std::unique_ptr<Normalizer>(new UnicodeForm(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(new Lowercase());
  if (type == "Replace") {
    // A missing "pattern" arrives as null, which parse_pattern refuses with an error.
    Pattern p = TRY(parse_pattern(config.value("pattern", nlohmann::json()), "normalizer Replace"));
    std::string content = TRY(string_field(config, "normalizer Replace", "content"));
    return std::unique_ptr<Normalizer>(new Replace(std::move(p), std::move(content)));
  }
  if (type == "Prepend") {
    std::string prepend = TRY(string_field(config, "normalizer Prepend", "prepend"));
    return std::unique_ptr<Normalizer>(new Prepend(std::move(prepend)));
  }
  if (type == "Strip") {
    bool left = TRY(bool_field(config, "normalizer Strip", "strip_left", true));
    bool right = TRY(bool_field(config, "normalizer Strip", "strip_right", true));
    return std::unique_ptr<Normalizer>(new Strip(left, right));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const auto& s : config.value("normalizers", nlohmann::json::array())) {
      auto step = TRY(make_normalizer(s));
      // A null entry yields no step. Leaving it out here lets SequenceNormalizer call its steps
      // without a null check.
      if (step) steps.push_back(std::move(step));
    }
    return std::unique_ptr<Normalizer>(new SequenceNormalizer(std::move(steps)));
  }
  return common::fail(TokenizerError{"unsupported normalizer type \"" + type + "\""});
}

}  // namespace tessel::tokenizer
