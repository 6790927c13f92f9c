#include "lexer.h"

#include <cctype>

#include "common/utf8.h"

namespace tessel::jinja {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void rstrip(std::string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  JResult<std::vector<Token>> run() {
    bool lstrip_next = false;
    while (pos_ < src_.size()) {
      size_t q = find_tag_start(pos_);
      std::string text(src_.substr(pos_, q - pos_));
      if (lstrip_next) {
        size_t i = 0;
        while (i < text.size() && is_space(text[i])) ++i;
        text.erase(0, i);
        lstrip_next = false;
      }
      if (q < src_.size() && q + 2 < src_.size() && src_[q + 2] == '-') rstrip(text);
      emit_text(std::move(text));
      count_lines(pos_, q);
      pos_ = q;
      if (pos_ >= src_.size()) break;

      char kind = src_[pos_ + 1];
      if (kind == '#') {
        size_t end = src_.find("#}", pos_ + 2);
        if (end == std::string_view::npos) return common::fail(fail("unexpected end of template, comment not closed"));
        lstrip_next = end > pos_ + 2 && src_[end - 1] == '-';
        count_lines(pos_, end + 2);
        pos_ = end + 2;
        continue;
      }
      bool is_block = kind == '%';
      tokens_.push_back({is_block ? Tok::BlockBegin : Tok::VarBegin, "", line_});
      pos_ += 2;
      if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
      auto closed = TRY(lex_tag(is_block ? '%' : '}'));
      lstrip_next = closed;
      if (is_block) TRY_VOID(maybe_raw(lstrip_next));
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
    if (!text.empty()) tokens_.push_back({Tok::Text, std::move(text), line_});
  }

  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
  }

  size_t find_tag_start(size_t from) const {
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  // Lexes tokens up to the closing delimiter; returns whether it carried a "-" marker.
  JResult<bool> lex_tag(char closer) {
    int depth = 0;
    while (true) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) return common::fail(fail("unexpected end of template, tag not closed"));
      if (depth == 0) {
        std::string_view rest = src_.substr(pos_);
        bool marker = !rest.empty() && (rest[0] == '-' || rest[0] == '+');
        std::string_view after = marker ? rest.substr(1) : rest;
        if (after.size() >= 2 && after[0] == closer && after[1] == '}') {
          tokens_.push_back({closer == '%' ? Tok::BlockEnd : Tok::VarEnd, "", line_});
          pos_ += (marker ? 1 : 0) + 2;
          return marker && rest[0] == '-';
        }
      }
      char c = src_[pos_];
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
        for (std::string_view t : two)
          if (src_.substr(pos_, 2) == t) len = 2;
        if (len == 1 && std::string_view("+-*/%~<>=()[]{},.:|?").find(c) == std::string_view::npos)
          return common::fail(fail(std::string("unexpected character '") + c + "'"));
        std::string op(src_.substr(pos_, len));
        if (op == "(" || op == "[" || op == "{") ++depth;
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
        pos_ = save;
      }
    }
    std::string text;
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
        if (pos_ + n > src_.size()) return common::fail(fail("truncated escape in string"));
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
          char h = src_[pos_++];
          int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                  : (h >= 'a' && h <= 'f')                   ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F')                   ? h - 'A' + 10
                                                              : -1;
          if (d < 0) return common::fail(fail("invalid escape in string"));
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
        case '\n': ++line_; break;
        case 'x': common::utf8_append(out, TRY(hex(2))); break;
        case 'u': common::utf8_append(out, TRY(hex(4))); break;
        case 'U': common::utf8_append(out, TRY(hex(8))); break;
        default:
          out.push_back('\\');
          out.push_back(e);
      }
    }
    tokens_.push_back({Tok::String, std::move(out), line_});
    return {};
  }

  // After "{% raw %}", everything up to "{% endraw %}" is text.
  JResult<void> maybe_raw(bool& lstrip_next) {
    size_t n = tokens_.size();
    if (n < 3 || tokens_[n - 3].type != Tok::BlockBegin || tokens_[n - 2].type != Tok::Name ||
        tokens_[n - 2].value != "raw")
      return {};
    tokens_.resize(n - 3);
    size_t search = pos_;
    while (true) {
      size_t open = src_.find("{%", search);
      if (open == std::string_view::npos) return common::fail(fail("missing endraw"));
      size_t i = open + 2;
      bool strip_before = i < src_.size() && src_[i] == '-';
      if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
      while (i < src_.size() && is_space(src_[i])) ++i;
      if (src_.substr(i, 6) != "endraw") {
        search = open + 2;
        continue;
      }
      i += 6;
      while (i < src_.size() && is_space(src_[i])) ++i;
      bool strip_after = i < src_.size() && src_[i] == '-';
      if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
      if (src_.substr(i, 2) != "%}") {
        search = open + 2;
        continue;
      }
      std::string text(src_.substr(pos_, open - pos_));
      if (lstrip_next) {
        size_t k = 0;
        while (k < text.size() && is_space(text[k])) ++k;
        text.erase(0, k);
      }
      if (strip_before) rstrip(text);
      emit_text(std::move(text));
      count_lines(pos_, i + 2);
      pos_ = i + 2;
      lstrip_next = strip_after;
      return {};
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

JResult<std::vector<Token>> lex(std::string_view source) {
  // Like Jinja2's default, one newline at the very end of the source is not part of the output.
  if (!source.empty() && source.back() == '\n') {
    source.remove_suffix(1);
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);
  }
  return Lexer(source).run();
}

}  // namespace tessel::jinja
