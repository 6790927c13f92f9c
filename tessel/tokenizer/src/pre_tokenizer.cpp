/*
 * Builds the "pre_tokenizer" stage from JSON and cuts text into the pieces handed to the model. A
 * stage's apply replaces the contents of the shared vector, so in a Sequence each stage works on
 * what the previous one left. Split and Metaspace both cut through split_piece, which turns
 * pattern matches into pieces according to a Behavior. ByteLevel may run a Split of its own and
 * then rewrites bytes as table characters.
 */
#include "pre_tokenizer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json_fields.h"
#include "regex.h"
#include "utf8.h"

namespace tessel::tokenizer {
namespace {

// What becomes of the matched stretches. For "a--b" with the pattern "-": Removed gives a, b;
// Isolated gives a, -, -, b; MergedWithPrevious gives a-, -, b; MergedWithNext gives a, -, -b;
// Contiguous gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A byte range of the piece. is_match already has the invert option applied, so it can be true for
// text between the matches.
struct Segment {
  size_t begin, end;
  bool is_match;
};

// Works in two stages: first the piece is tiled with segments, without gap or overlap, then the
// behavior joins or drops segments to form the output ranges. An empty piece has no segments and
// so produces no output.
std::vector<std::string> split_piece(const std::string& piece, const Pattern& pattern, Behavior behavior,
                                     bool invert) {
  std::vector<Segment> segments;
  size_t last = 0;
  for (auto [b, e] : pattern.find_all(piece)) {
    // Text between matches takes the value of invert and a match takes its opposite, so inverting
    // swaps the two roles and the switch below needs no special case.
    if (b > last) segments.push_back({last, b, invert});
    segments.push_back({b, e, !invert});
    last = e;
  }
  if (last < piece.size()) segments.push_back({last, piece.size(), invert});

  std::vector<std::pair<size_t, size_t>> ranges;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& s : segments)
        if (!s.is_match) ranges.emplace_back(s.begin, s.end);
      break;
    case Behavior::Isolated:
      for (const auto& s : segments) ranges.emplace_back(s.begin, s.end);
      break;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& s : segments) {
        // Only the first match of a run joins the text before it; a match right after another
        // opens its own range. A match at the very start has nothing to join, hence the check for
        // empty ranges.
        if (s.is_match && !previous_match && !ranges.empty()) ranges.back().second = s.end;
        else ranges.emplace_back(s.begin, s.end);
        previous_match = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      // Walks backwards so that the following range is already at the back of the list when a
      // match wants to join it. This mirrors the case above, with the start moved instead of the
      // end.
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) ranges.back().first = it->begin;
        else ranges.emplace_back(it->begin, it->end);
        previous_match = it->is_match;
      }
      // The ranges were collected from last to first; pieces must leave in text order.
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
    case Behavior::Contiguous: {
      bool previous_match = false;
      for (size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        // Neighbours of the same kind fuse. The first segment always opens a range, so back() is
        // valid from the second one on.
        if (i > 0 && s.is_match == previous_match) ranges.back().second = s.end;
        else ranges.emplace_back(s.begin, s.end);
        previous_match = s.is_match;
      }
      break;
    }
  }
  std::vector<std::string> out;
  out.reserve(ranges.size());
  for (auto [b, e] : ranges)
    if (e > b) out.emplace_back(piece.substr(b, e - b));
  return out;
}

class Split final : public PreTokenizer {
 public:
  Split(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  // The parts go to a new vector because a piece can turn into several or none, which would upset
  // the loop over the old one. The flag has no bearing on a plain split.
  void apply(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      auto parts = split_piece(p, pattern_, behavior_, invert_);
      for (auto& part : parts) out.push_back(std::move(part));
    }
    pieces = std::move(out);
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Alternatives are tried from left to right. The lookahead in the first white-space branch leaves
// the last space of a run for the word behind it: "a  b" gives "a", " ", " b". The plain branch
// after it takes what the lookahead refuses, such as a lone newline before a word.
constexpr const char* kGpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Rewrites pieces so that each byte becomes one character of the byte-level table. The split is
// optional; without it the incoming pieces are mapped whole.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::unique_ptr<Split> split)
      : add_prefix_space_(add_prefix_space), split_(std::move(split)) {}
  void apply(std::vector<std::string>& pieces, bool first_segment) const override {
    // Applies to all pieces, whatever first_segment says. A piece that starts with a space is left
    // alone, and an empty one becomes a single space.
    if (add_prefix_space_)
      for (auto& p : pieces)
        if (p.empty() || p[0] != ' ') p.insert(p.begin(), ' ');
    // Splitting has to come before the mapping: the pattern looks for real spaces and letters, and
    // afterwards a space would be "Ġ", itself a letter.
    if (split_) split_->apply(pieces, first_segment);
    const auto& table = byte_level_table();
    for (auto& p : pieces) {
      std::string mapped;
      // Table characters lie below code point 512, so they take at most two bytes in UTF-8.
      mapped.reserve(p.size() * 2);
      // The unsigned type keeps bytes from 0x80 up from becoming negative indices.
      for (unsigned char c : p) mapped += table.byte_to_text[c];
      p = std::move(mapped);
    }
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Split> split_;
};

enum class PrependScheme { Always, First, Never };

// Writes spaces as a visible mark and, if asked, cuts before each mark. With the mark "_", scheme
// Always and splitting on, "a b" becomes "_a_b" and then "_a", "_b".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {
    // Reads the member, because the parameter has been moved from. With no regex set, the pattern
    // searches for this literal text.
    pattern_.literal = replacement_;
  }
  void apply(std::vector<std::string>& pieces, bool first_segment) const override {
    std::vector<std::string> out;
    for (auto& p : pieces) {
      std::string r;
      r.reserve(p.size());
      for (char c : p) {
        // Going byte by byte is enough: inside a multi-byte UTF-8 character no byte equals a
        // space.
        if (c == ' ') r += replacement_;
        else r.push_back(c);
      }
      bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && first_segment);
      // rfind with position 0 tests only the start of the string. Text that began with a space
      // already carries the mark and gets no second one: " a" becomes "_a", not "__a".
      if (prepend && r.rfind(replacement_, 0) != 0) r = replacement_ + r;
      if (split_) {
        for (auto& part : split_piece(r, pattern_, Behavior::MergedWithNext, false)) out.push_back(std::move(part));
      } else {
        out.push_back(std::move(r));
      }
    }
    pieces = std::move(out);
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
  Pattern pattern_;
};

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void apply(std::vector<std::string>& pieces, bool first_segment) const override {
    // All steps get the same flag, since it describes the segment of input and not a single piece.
    for (const auto& s : steps_) s->apply(pieces, first_segment);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

TokResult<Behavior> parse_behavior(const std::string& name) {
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  return common::fail(TokenizerError{"pre_tokenizer Split: unknown behavior \"" + name + "\""});
}

TokResult<std::unique_ptr<Split>> regex_split(const char* pattern, Behavior behavior, bool invert) {
  Pattern p;
  p.regex = TRY(Regex::compile(pattern));
  return std::make_unique<Split>(std::move(p), behavior, invert);
}

}  // namespace

TokResult<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& config) {
  using Ptr = std::unique_ptr<PreTokenizer>;
  // Null stands for "no such stage", and the caller must check the pointer before use.
  if (config.is_null()) return Ptr();
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string())
    return common::fail(TokenizerError{"pre_tokenizer: missing \"type\""});
  const std::string type = config["type"].get<std::string>();
  if (type == "Sequence") {
    std::vector<Ptr> steps;
    for (const auto& s : config.value("pretokenizers", nlohmann::json::array())) {
      auto step = TRY(make_pre_tokenizer(s));
      if (step) steps.push_back(std::move(step));
    }
    return Ptr(new SequencePre(std::move(steps)));
  }
  if (type == "Split") {
    Pattern p = TRY(parse_pattern(config.value("pattern", nlohmann::json()), "pre_tokenizer Split"));
    // The inner TRY reads the name and the outer one maps it to a Behavior; either failure returns
    // from here with its own message.
    Behavior b = TRY(parse_behavior(TRY(string_field(config, "pre_tokenizer Split", "behavior", "Isolated"))));
    bool invert = TRY(bool_field(config, "pre_tokenizer Split", "invert", false));
    return Ptr(new Split(std::move(p), b, invert));
  }
  if (type == "ByteLevel") {
    std::unique_ptr<Split> split;
    // With "use_regex" off there is no split object, which suits files that put their own Split
    // step in front.
    if (TRY(bool_field(config, "pre_tokenizer ByteLevel", "use_regex", true)))
      split = TRY(regex_split(kGpt2Pattern, Behavior::Isolated, false));
    bool add_prefix_space = TRY(bool_field(config, "pre_tokenizer ByteLevel", "add_prefix_space", true));
    return Ptr(new ByteLevel(add_prefix_space, std::move(split)));
  }
  if (type == "Metaspace") {
    PrependScheme scheme = PrependScheme::Always;
    // A string in "prepend_scheme" takes precedence, and one that is neither "first" nor "never"
    // counts as Always. The boolean "add_prefix_space" is consulted only without such a string:
    // true gives Always, false gives Never.
    if (config.contains("prepend_scheme") && config["prepend_scheme"].is_string()) {
      auto s = config["prepend_scheme"].get<std::string>();
      scheme = s == "first" ? PrependScheme::First : s == "never" ? PrependScheme::Never : PrependScheme::Always;
    } else if (config.contains("add_prefix_space") && config["add_prefix_space"].is_boolean()) {
      scheme = config["add_prefix_space"].get<bool>() ? PrependScheme::Always : PrependScheme::Never;
    }
    std::string replacement = TRY(string_field(config, "pre_tokenizer Metaspace", "replacement", "\xE2\x96\x81"));
    bool split = TRY(bool_field(config, "pre_tokenizer Metaspace", "split", true));
    return Ptr(new Metaspace(std::move(replacement), scheme, split));
  }
  if (type == "WhitespaceSplit") return Ptr(TRY(regex_split("\\s+", Behavior::Removed, false)).release());
  // Here the pattern describes what to keep: inverted, the gaps count as matches and are removed.
  // "hi, you" gives "hi", ",", "you".
  if (type == "Whitespace") return Ptr(TRY(regex_split("\\w+|[^\\w\\s]+", Behavior::Removed, true)).release());
  if (type == "Digits")
    return Ptr(TRY(regex_split(TRY(bool_field(config, "pre_tokenizer Digits", "individual_digits", false)) ? "\\p{N}"
                                                                                                        : "\\p{N}+",
                               Behavior::Isolated, false)).release());
  return common::fail(TokenizerError{"unsupported pre_tokenizer type \"" + type + "\""});
}

}  // namespace tessel::tokenizer
