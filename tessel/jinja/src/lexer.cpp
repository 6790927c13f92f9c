/*
 * Turns template source into a flat list of tokens that ends with Eof. lex() normalises newlines,
 * drops one final newline and hands the text to a Lexer, whose run() alternates between two modes:
 * text up to the next tag, then the tokens inside that tag. Comments produce no token, and raw
 * blocks come out as plain text. The methods share one cursor, pos_, and one line counter, line_,
 * so code that moves the cursor must also count the newlines it passes. A syntax error ends the
 * run with the line reached so far, and no tokens are returned.
 */
#include "lexer.h"

#include <cctype>

#include "common/utf8.h"
#include "tessel/jinja/strings.h"

namespace tessel::jinja {
namespace {

// ASCII whitespace only, tested byte by byte. This separates tokens inside a tag, while trimming
// of text around tags goes through skip_space below, which decodes UTF-8 and accepts more
// characters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whitespace as Python's str.isspace() and its regular expressions' \s see it: Jinja2 trims
// with those, so a non-breaking space next to a "-" marker goes too.
size_t skip_space(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    // Decoding advances next rather than pos, so the position returned is the first byte of the
    // character that stopped the scan, never the middle of a multi-byte one.
    size_t next = pos;
    if (!is_python_whitespace(common::utf8_next(s, next))) break;
    pos = next;
  }
  return pos;
}

std::string rstrip(std::string_view s) { return python_strip(s, std::nullopt, false, true); }

bool all_space(std::string_view s) { return skip_space(s, 0) == s.size(); }

// One newline style: Jinja2 reads "\r\n" and "\r" as "\n" everywhere in the source.
std::string normalise_newlines(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    // "a\r\nb\rc" becomes "a\nb\nc". The lexer relies on this: its line counting, trim_blocks and
    // lstrip_blocks look for '\n' alone.
    if (source[i] != '\r') {
      out.push_back(source[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  return out;
}

// Holds the state of one pass over one source. run() moves the token list out at the end, so an
// instance serves a single call.
class Lexer {
 public:
  Lexer(std::string_view src, const EnvironmentOptions& options) : src_(src), options_(options) {}

  JResult<std::vector<Token>> run() {
    while (pos_ < src_.size()) {
      size_t q = find_tag_start(pos_);
      // find_tag_start returns the source's size when no tag is left. Otherwise at least one more
      // character follows the brace, which makes reading q + 1 valid.
      if (q >= src_.size()) {
        emit_text(std::string(src_.substr(pos_)));
        break;
      }
      const char kind = src_[q + 1];
      const char sign = q + 2 < src_.size() && (src_[q + 2] == '-' || src_[q + 2] == '+') ? src_[q + 2] : 0;
      // Text is emitted before its lines are counted, so a Text token carries the line it starts
      // on. Every later token in the tag carries a line counted up to its own place.
      emit_text(text_before_tag(src_.substr(pos_, q - pos_), kind, sign));
      count_lines(pos_, q);
      pos_ = q + 2 + (sign ? 1 : 0);

      if (kind == '#') {
        TRY_VOID(skip_comment());
        continue;
      }
      // Raw is tried before BlockBegin is pushed: a raw block leaves no block tokens behind, and
      // when lex_raw answers false the cursor still stands where lex_tag must begin.
      if (kind == '%' && TRY(lex_raw())) continue;
      const bool is_block = kind == '%';
      tokens_.push_back({is_block ? Tok::BlockBegin : Tok::VarBegin, "", line_});
      char end_sign = TRY(lex_tag(is_block ? '%' : '}'));
      after_tag_end(end_sign, is_block);
    }
    tokens_.push_back({Tok::Eof, "", line_});
    return std::move(tokens_);
  }

 private:
  JinjaError fail(std::string detail) const {
    JinjaError e = JinjaError::make("syntax error", std::move(detail));
    e.line = line_;
    return e;
  }

  void emit_text(std::string text) {
    // Empty text gives no token, so two adjacent tags, or text trimmed away completely, leave
    // nothing between them.
    if (!text.empty()) tokens_.push_back({Tok::Text, std::move(text), line_});
  }

  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
  }

  // The text before a tag, with the whitespace its "-" marker or lstrip_blocks removes: a "-"
  // takes all of it; lstrip_blocks the spaces between the line's start and a block or comment
  // tag, when nothing else stands there (a "+" keeps them).
  std::string text_before_tag(std::string_view text, char kind, char sign) const {
    if (sign == '-') return rstrip(text);
    // Variable tags are exempt from lstrip_blocks: the indentation before "{{" stays in the output
    // unless a "-" removes it.
    if (sign == '+' || !options_.lstrip_blocks || kind == '{') return std::string(text);
    size_t line_start = text.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    // With lstrip_blocks, "a\n  {% if x %}" keeps "a\n". In "{{ x }}  {% if y %}" the text is two
    // spaces without a newline, and line_starting_ is false after "}}", so the spaces stay because
    // the tag does not start its line.
    if ((line_start > 0 || line_starting_) && line_start < text.size() && all_space(text.substr(line_start)))
      return std::string(text.substr(0, line_start));
    return std::string(text);
  }

  // Moves past what a tag's end takes with it: after "-", all whitespace; after a plain block
  // or comment end with trim_blocks, one newline; after "+", nothing.
  void after_tag_end(char end_sign, bool trims) {
    size_t from = pos_;
    // A '+' matches neither branch, since the second needs an end_sign of 0; that is how it
    // switches trim_blocks off for one tag.
    if (end_sign == '-') pos_ = skip_space(src_, pos_);
    else if (end_sign == 0 && trims && options_.trim_blocks && pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
    count_lines(from, pos_);
    // Looks at the character before the cursor whether or not it was just swallowed, so it must
    // run after the trimming above.
    line_starting_ = pos_ > 0 && src_[pos_ - 1] == '\n';
  }

  JResult<void> skip_comment() {
    size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) return common::fail(fail("unexpected end of template, comment not closed"));
    // The end > pos_ test keeps a sign from serving twice: in "{#-#}" run() has already consumed
    // the "-" as the opening marker, so the comment ends without one.
    char end_sign = end > pos_ && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : 0;
    count_lines(pos_, end + 2);
    pos_ = end + 2;
    after_tag_end(end_sign, true);
    return {};
  }

  size_t find_tag_start(size_t from) const {
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  // Lexes tokens up to the closing delimiter; returns the marker right before it ("-" or, in
  // a block, "+"), or 0.
  JResult<char> lex_tag(char closer) {
    // Counts open brackets, because "}}" can also close nested dicts. In "{{ {'a': {'b': 1}} }}"
    // the first "}}" is met at depth 2 and becomes two operators; the second is met at depth 0 and
    // ends the tag.
    int depth = 0;
    while (true) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) return common::fail(fail("unexpected end of template, tag not closed"));
      if (depth == 0) {
        std::string_view rest = src_.substr(pos_);
        // A sign counts as a marker only if the closer follows directly; otherwise it falls
        // through and is lexed as an operator. Before "}}" a "+" is never a marker.
        bool marker = !rest.empty() && (rest[0] == '-' || (rest[0] == '+' && closer == '%'));
        std::string_view after = marker ? rest.substr(1) : rest;
        if (after.size() >= 2 && after[0] == closer && after[1] == '}') {
          tokens_.push_back({closer == '%' ? Tok::BlockEnd : Tok::VarEnd, "", line_});
          pos_ += (marker ? 1 : 0) + 2;
          return marker ? rest[0] : char{0};
        }
      }
      char c = src_[pos_];
      // The casts matter: the <cctype> functions have undefined behaviour for negative values,
      // which a plain char can hold for non-ASCII bytes.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t start = pos_;
        while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
        tokens_.push_back({Tok::Name, std::string(src_.substr(start, pos_ - start)), line_});
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        lex_number();
      } else if (c == '\'' || c == '"') {
        TRY_VOID(lex_string(c));
      } else {
        static constexpr std::string_view two[] = {"**", "//", "==", "!=", "<=", ">="};
        size_t len = 1;
        // Two-character operators are preferred, so "**" is one token and not two "*". At the last
        // character substr yields a shorter view that matches none of them.
        for (std::string_view t : two)
          if (src_.substr(pos_, 2) == t) len = 2;
        if (len == 1 && std::string_view("+-*/%~<>=()[]{},.:|?").find(c) == std::string_view::npos)
          return common::fail(fail(std::string("unexpected character '") + c + "'"));
        std::string op(src_.substr(pos_, len));
        if (op == "(" || op == "[" || op == "{") ++depth;
        // An unmatched closing bracket leaves depth at 0 rather than below it, so the tag's end
        // can still be recognised; the stray bracket is passed on as an Op token.
        if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
        tokens_.push_back({Tok::Op, op, line_});
        pos_ += op.size();
      }
    }
  }

  void lex_number() {
    size_t start = pos_;
    bool is_float = false;
    auto digits = [&] {
      while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
    };
    digits();
    // The dot belongs to the number only when a digit follows. "1.5" is one Float, while "1.x"
    // gives Int "1", Op "." and Name "x".
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t save = pos_;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
        is_float = true;
        digits();
      } else {
        // Without a digit after it, the "e" is no exponent and is given back: "2e+x" gives Int
        // "2", then Name "e", Op "+" and Name "x".
        pos_ = save;
      }
    }
    std::string text;
    // Underscores are separators and are left out, so "1_000" yields the text "1000". The token
    // keeps text and is not converted here.
    for (char ch : src_.substr(start, pos_ - start))
      if (ch != '_') text.push_back(ch);
    tokens_.push_back({is_float ? Tok::Float : Tok::Int, text, line_});
  }

  JResult<void> lex_string(char quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) return common::fail(fail("unexpected end of string"));
      char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= src_.size()) return common::fail(fail("unexpected end of string"));
      char e = src_[pos_++];
      auto hex = [&](int n) -> JResult<uint32_t> {
        // Checking the whole length first lets the loop read n digits without testing for the end
        // each time.
        if (pos_ + n > src_.size()) return common::fail(fail("truncated escape in string"));
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
          char h = src_[pos_++];
          int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                  : (h >= 'a' && h <= 'f')                   ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F')                   ? h - 'A' + 10
                                                              : -1;
          if (d < 0) return common::fail(fail("invalid escape in string"));
          // Each digit shifts the value by four bits: "\x41" gives 4 * 16 + 1 = 65, the letter A.
          // Eight digits, the longest form, just fill the 32 bits.
          v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
      };
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case 'b': out.push_back('\b'); break;
        case 'a': out.push_back('\a'); break;
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        // A backslash at the end of a line joins the two lines: neither character reaches the
        // string, but the line still counts.
        case '\n': ++line_; break;
        case 'x': common::utf8_append(out, TRY(hex(2))); break;
        case 'u': common::utf8_append(out, TRY(hex(4))); break;
        case 'U': common::utf8_append(out, TRY(hex(8))); break;
        default:
          // An unknown escape keeps its backslash, so "\d" stays two characters, which suits
          // regular expressions written in templates.
          out.push_back('\\');
          out.push_back(e);
      }
    }
    // The token's line is that of the closing quote, as newlines inside the string have been
    // counted by now.
    tokens_.push_back({Tok::String, std::move(out), line_});
    return {};
  }

  // At "{% raw %}" (pos_ just past "{%" and its marker): everything up to "{% endraw %}" is
  // text, and the raw tag's end never swallows a newline. Returns false, moving nothing, for
  // any other tag.
  JResult<bool> lex_raw() {
    size_t i = pos_;
    while (i < src_.size() && is_space(src_[i])) ++i;
    if (src_.substr(i, 3) != "raw") return false;
    i += 3;
    while (i < src_.size() && is_space(src_[i])) ++i;
    bool dash = src_.substr(i, 3) == "-%}";
    if (!dash && src_.substr(i, 2) != "%}") return false;
    count_lines(pos_, i);
    pos_ = i + (dash ? 3 : 2);
    // Passing '+' for a plain end keeps trim_blocks away from the raw text's first newline.
    after_tag_end(dash ? '-' : '+', false);

    // The search uses its own position and pos_ stays at the start of the raw text until a
    // complete endraw tag is found. Any other "{%" is stepped over and remains text, so "{% raw
    // %}{% if %}{% endraw %}" gives the single Text "{% if %}".
    size_t search = pos_;
    while (true) {
      size_t open = src_.find("{%", search);
      if (open == std::string_view::npos) return common::fail(fail("missing endraw"));
      size_t j = open + 2;
      char sign = j < src_.size() && (src_[j] == '-' || src_[j] == '+') ? src_[j] : 0;
      if (sign) ++j;
      while (j < src_.size() && is_space(src_[j])) ++j;
      if (src_.substr(j, 6) != "endraw") {
        search = open + 2;
        continue;
      }
      j += 6;
      while (j < src_.size() && is_space(src_[j])) ++j;
      char end_sign = j < src_.size() && (src_[j] == '-' || src_[j] == '+') ? src_[j] : 0;
      if (src_.substr(j + (end_sign ? 1 : 0), 2) != "%}") {
        search = open + 2;
        continue;
      }
      // The endraw tag trims the text before it like any block tag, including lstrip_blocks. This
      // must come before pos_ moves, since pos_ still marks where the raw text starts.
      emit_text(text_before_tag(src_.substr(pos_, open - pos_), '%', sign));
      count_lines(pos_, j);
      pos_ = j + (end_sign ? 1 : 0) + 2;
      after_tag_end(end_sign, true);
      return true;
    }
  }

  // A view, not a copy: the caller's text must outlive the lexer. Tokens hold their own strings
  // and do not depend on it.
  std::string_view src_;
  EnvironmentOptions options_;
  size_t pos_ = 0;
  int line_ = 1;
  // Whether the last tag's end finished a line (the template's start counts as one): there
  // lstrip_blocks may strip a tag's indentation although its text holds no newline.
  bool line_starting_ = true;
  std::vector<Token> tokens_;
};

}  // namespace

JResult<std::vector<Token>> lex(std::string_view source, const EnvironmentOptions& options) {
  // Normalising first means a final "\r\n" is also removed as one newline; of "a\n\n" one newline
  // remains. This string lives until run() has returned, as the Lexer's view requires.
  std::string text = normalise_newlines(source);
  // Like Jinja2's default, one newline at the very end of the source is not part of the output.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return Lexer(text, options).run();
}

}  // namespace tessel::jinja
