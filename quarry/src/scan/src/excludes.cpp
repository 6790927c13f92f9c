#include "quarry/scan/excludes.h"

#include "common/json_record.h"
#include "quarry/core/text.h"

namespace quarry {
namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(text::decode_at(s, i));
  return out;
}

// Expands brace alternatives into whole patterns: "a{b,c{d,e}}" gives abd... in order.
// Backslash escapes and bracket classes are carried through untouched.
Result<std::vector<std::u32string>> expand_braces(const std::u32string& glob) {
  // Find the first top-level "{" outside a class and not escaped.
  size_t open = std::u32string::npos;
  bool in_class = false;
  for (size_t i = 0; i < glob.size(); ++i) {
    char32_t c = glob[i];
    if (c == U'\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == U']') in_class = false;
      continue;
    }
    if (c == U'[') {
      in_class = true;
      if (i + 1 < glob.size() && (glob[i + 1] == U'!' || glob[i + 1] == U'^')) ++i;
      if (i + 1 < glob.size() && glob[i + 1] == U']') ++i;
    } else if (c == U'{') {
      open = i;
      break;
    } else if (c == U'}') {
      return common::fail(Error("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"));
    }
  }
  if (open == std::u32string::npos) return std::vector<std::u32string>{glob};
  std::vector<std::u32string> options;
  std::u32string current;
  int depth = 0;
  size_t close = std::u32string::npos;
  for (size_t i = open + 1; i < glob.size(); ++i) {
    char32_t c = glob[i];
    if (c == U'\\' && i + 1 < glob.size()) {
      current += c;
      current += glob[++i];
      continue;
    }
    if (c == U'{') ++depth;
    if (c == U'}') {
      if (depth == 0) {
        close = i;
        break;
      }
      --depth;
    }
    if (c == U',' && depth == 0) {
      options.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (close == std::u32string::npos)
    return common::fail(Error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"));
  options.push_back(std::move(current));
  std::vector<std::u32string> out;
  const std::u32string prefix = glob.substr(0, open), suffix = glob.substr(close + 1);
  for (const auto& option : options) {
    for (auto& expanded : TRY(expand_braces(prefix + option + suffix))) out.push_back(std::move(expanded));
  }
  return out;
}

Result<Excludes::Pattern> parse(const std::u32string& glob) {
  using Token = Excludes::Token;
  Excludes::Pattern pattern;
  for (size_t i = 0; i < glob.size(); ++i) {
    char32_t c = glob[i];
    Token token;
    if (c == U'\\') {
      if (i + 1 >= glob.size()) return common::fail(Error("dangling '\\'"));
      token.literal = glob[++i];
    } else if (c == U'?') {
      token.kind = Token::Kind::AnyOne;
    } else if (c == U'*') {
      token.kind = Token::Kind::AnyRun;
      while (i + 1 < glob.size() && glob[i + 1] == U'*') ++i;
      if (!pattern.empty() && pattern.back().kind == Token::Kind::AnyRun) continue;
    } else if (c == U'[') {
      token.kind = Token::Kind::Class;
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == U'!' || glob[j] == U'^')) {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      for (; j < glob.size(); ++j) {
        char32_t lo = glob[j];
        if (lo == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t hi = lo;
        if (j + 2 < glob.size() && glob[j + 1] == U'-' && glob[j + 2] != U']') {
          hi = glob[j + 2];
          j += 2;
          if (hi < lo)
            return common::fail(Error("invalid range; '" + std::string(1, static_cast<char>(lo)) + "' > '" +
                                      std::string(1, static_cast<char>(hi)) + "'"));
        }
        token.ranges.emplace_back(lo, hi);
      }
      if (!closed) return common::fail(Error("unclosed character class; missing ']'"));
      i = j;
    } else {
      token.literal = c;
    }
    pattern.push_back(std::move(token));
  }
  return pattern;
}

bool token_matches(const Excludes::Token& token, char32_t c) {
  using Kind = Excludes::Token::Kind;
  switch (token.kind) {
    case Kind::Literal:
      return token.literal == c;
    case Kind::AnyOne:
      return true;
    case Kind::AnyRun:
      return true;
    case Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : token.ranges)
        if (c >= lo && c <= hi) in = true;
      return in != token.negated;
    }
  }
  return false;
}

// Every wildcard run matches any characters, so the usual one-star backtracking suffices:
// on a mismatch, the last run grows by one character and matching resumes after it.
bool match(const Excludes::Pattern& pattern, const std::u32string& path) {
  size_t p = 0, s = 0;
  size_t star_p = std::string::npos, star_s = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p].kind == Excludes::Token::Kind::AnyRun) {
      star_p = p++;
      star_s = s;
    } else if (p < pattern.size() && token_matches(pattern[p], path[s])) {
      ++p;
      ++s;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p].kind == Excludes::Token::Kind::AnyRun) ++p;
  return p == pattern.size();
}

}  // namespace

Result<Excludes> Excludes::compile(const std::vector<std::string>& globs) {
  Excludes out;
  for (const auto& glob : globs) {
    auto compiled = [&]() -> Result<std::vector<Pattern>> {
      std::vector<Pattern> patterns;
      for (const auto& alternative : TRY(expand_braces(decode(glob))))
        patterns.push_back(TRY(parse(alternative)));
      return patterns;
    }();
    if (!compiled.ok()) {
      return common::fail(std::move(compiled)
                              .error()
                              .context("error parsing glob '" + glob + "'")
                              .context("invalid exclude glob " + common::json::debug_quoted(glob)));
    }
    for (auto& p : *compiled) out.patterns_.push_back(std::move(p));
  }
  return out;
}

bool Excludes::matches(std::string_view rel_path) const {
  if (patterns_.empty()) return false;
  const std::u32string path = decode(rel_path);
  for (const auto& pattern : patterns_)
    if (match(pattern, path)) return true;
  return false;
}

}  // namespace quarry
