/*
 * Turns token texts back into readable text through steps chosen by the JSON configuration.
 * make_decoder() builds one step or, by calling itself, a sequence in which each step receives the
 * list the previous one returned. Steps may change the number of entries as well as their content,
 * so their order matters: once a step has joined the list, later ones no longer see token
 * boundaries. The steps hold only their settings and keep nothing between calls.
 */
#include "decoder.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "json_fields.h"
#include "regex.h"
#include "utf8.h"

namespace tessel::tokenizer {
namespace {

using Tokens = std::vector<std::string>;

// Maps characters back to the bytes they stand for and joins all tokens before reading the result
// as UTF-8, so a character whose bytes are spread over two tokens comes out whole. The result is
// always a single entry.
class ByteLevelDecoder final : public Decoder {
 public:
  Tokens decode_chain(Tokens tokens) const override {
    const auto& table = byte_level_table();
    std::string bytes;
    for (const auto& t : tokens) {
      size_t pos = 0;
      while (pos < t.size()) {
        size_t start = pos;
        char32_t cp = common::utf8_next(t, pos);
        // The range test must come first, as it guards the table index. Characters that stand for
        // no byte are copied as they are.
        if (cp < 512 && table.cp_to_byte[cp] >= 0) bytes.push_back(static_cast<char>(table.cp_to_byte[cp]));
        else bytes.append(t, start, pos - start);
      }
    }
    return {common::utf8_lossy(bytes)};
  }
};

// Replaces matches within each token separately, so a match cannot span two tokens. The content is
// inserted literally.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Tokens decode_chain(Tokens tokens) const override {
    for (auto& t : tokens) {
      auto matches = pattern_.find_all(t);
      if (matches.empty()) continue;
      std::string out;
      size_t last = 0;
      // Matches are byte ranges with an exclusive end: for "a_b_c" and pattern "_" they are [1,2)
      // and [3,4), and content "-" gives "a-b-c".
      for (auto [b, e] : matches) {
        out.append(t, last, b - last);
        out += content_;
        last = e;
      }
      out.append(t, last, std::string::npos);
      t = std::move(out);
    }
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// "<0xNN>" gives NN; anything else -1.
int byte_token_value(const std::string& t) {
  // "<0x0A>" gives 0 * 16 + 10 = 10; lower-case digits are accepted as well.
  if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int hi = hex(t[3]), lo = hex(t[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Collects runs of byte tokens and turns each run into text: "<0xE2>", "<0x96>", "<0x81>" become
// one entry holding U+2581. Other tokens pass through unchanged.
class ByteFallbackDecoder final : public Decoder {
 public:
  Tokens decode_chain(Tokens tokens) const override {
    Tokens out;
    std::string pending;
    size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      if (common::is_valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        // An invalid run is replaced as a whole, one replacement per byte token, even where part
        // of it was valid: "<0x41>", "<0xFF>" gives two.
        for (size_t i = 0; i < pending_count; ++i) out.emplace_back(common::kUtf8Replacement);
      }
      pending.clear();
      pending_count = 0;
    };
    for (auto& t : tokens) {
      int b = byte_token_value(t);
      if (b >= 0) {
        pending.push_back(static_cast<char>(b));
        ++pending_count;
      } else {
        // The pending run precedes this token, so it has to be written first.
        flush();
        out.push_back(std::move(t));
      }
    }
    // Writes a run that reaches the end of the list.
    flush();
    return out;
  }
};

// Yields exactly one entry, an empty string for an empty list. A Strip step placed after it trims
// the whole text instead of each token.
class FuseDecoder final : public Decoder {
 public:
  Tokens decode_chain(Tokens tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    return {all};
  }
};

// Removes up to start_ copies of the content from the front of each token and up to stop_ from its
// back: with " " and start 1, "  a" becomes " a".
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, size_t start, size_t stop) : content_(std::move(content)), start_(start), stop_(stop) {}
  Tokens decode_chain(Tokens tokens) const override {
    if (content_.empty()) return tokens;
    for (auto& t : tokens) {
      size_t b = 0, e = t.size();
      // The length test keeps the two ends from overlapping. For the token " " with start and stop
      // both 1, the front takes the space and the back finds nothing left.
      for (size_t i = 0; i < start_ && e - b >= content_.size() && t.compare(b, content_.size(), content_) == 0; ++i)
        b += content_.size();
      for (size_t i = 0; i < stop_ && e - b >= content_.size() &&
                         t.compare(e - content_.size(), content_.size(), content_) == 0;
           ++i)
        e -= content_.size();
      t = t.substr(b, e - b);
    }
    return tokens;
  }

 private:
  std::string content_;
  size_t start_, stop_;
};

// Turns the replacement mark back into spaces, dropping the one that opens the first token if
// strip_first_ is set: "▁Hello", "▁world" become "Hello", " world".
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first) : replacement_(std::move(replacement)), strip_first_(strip_first) {}
  Tokens decode_chain(Tokens tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const auto& t = tokens[i];
      size_t pos = 0;
      while (pos < t.size()) {
        // An empty replacement would match everywhere without advancing pos, so it is excluded
        // here.
        if (!replacement_.empty() && t.compare(pos, replacement_.size(), replacement_) == 0) {
          if (!(i == 0 && pos == 0 && strip_first_)) out.push_back(' ');
          pos += replacement_.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      tokens[i] = std::move(out);
    }
    return tokens;
  }

 private:
  std::string replacement_;
  bool strip_first_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  Tokens decode_chain(Tokens tokens) const override {
    for (const auto& s : steps_) tokens = s->decode_chain(std::move(tokens));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

// Null configuration succeeds with a null pointer, so callers must test the result before using
// it.
TokResult<std::unique_ptr<Decoder>> make_decoder(const nlohmann::json& config) {
  using Ptr = std::unique_ptr<Decoder>;
  if (config.is_null()) return Ptr();
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string())
    return common::fail(TokenizerError{"decoder: missing \"type\""});
  const std::string type = config["type"].get<std::string>();
  if (type == "ByteLevel") return Ptr(new ByteLevelDecoder());
  if (type == "Replace") {
    Pattern p = TRY(parse_pattern(config.value("pattern", nlohmann::json()), "decoder Replace"));
    // A missing content reads as an empty string, which makes the step delete its matches.
    std::string content = TRY(string_field(config, "decoder Replace", "content"));
    return Ptr(new ReplaceDecoder(std::move(p), std::move(content)));
  }
  if (type == "ByteFallback") return Ptr(new ByteFallbackDecoder());
  if (type == "Fuse") return Ptr(new FuseDecoder());
  if (type == "Strip") {
    std::string content = TRY(string_field(config, "decoder Strip", "content", " "));
    size_t start = TRY(count_field(config, "decoder Strip", "start", 0));
    size_t stop = TRY(count_field(config, "decoder Strip", "stop", 0));
    return Ptr(new StripDecoder(std::move(content), start, stop));
  }
  if (type == "Metaspace") {
    // A prepend_scheme string takes precedence over add_prefix_space, and any value but "never"
    // strips the first space. With neither key usable, stripping is on.
    bool strip_first = true;
    if (config.contains("prepend_scheme") && config["prepend_scheme"].is_string())
      strip_first = config["prepend_scheme"].get<std::string>() != "never";
    else if (config.contains("add_prefix_space") && config["add_prefix_space"].is_boolean())
      strip_first = config["add_prefix_space"].get<bool>();
    std::string replacement = TRY(string_field(config, "decoder Metaspace", "replacement", "\xE2\x96\x81"));
    return Ptr(new MetaspaceDecoder(std::move(replacement), strip_first));
  }
  if (type == "Sequence") {
    std::vector<Ptr> steps;
    for (const auto& s : config.value("decoders", nlohmann::json::array())) {
      auto step = TRY(make_decoder(s));
      // A null entry in the list yields no step, and leaving it out lets SequenceDecoder call its
      // steps without a check.
      if (step) steps.push_back(std::move(step));
    }
    return Ptr(new SequenceDecoder(std::move(steps)));
  }
  return common::fail(TokenizerError{"unsupported decoder type \"" + type + "\""});
}

}  // namespace tessel::tokenizer
