/*
 * Wraps Oniguruma for the pattern-driven stages and adds a plain-text alternative. parse_pattern
 * reads the JSON form into a Pattern, compiling a regex where one is given, and Pattern::find_all
 * then sends a search to the regex or to a literal scan. Both report non-empty, non-overlapping
 * byte ranges in ascending order, which callers rely on when they copy the text in between.
 */
#include "regex.h"

#include <mutex>

#include <nlohmann/json.hpp>
#include <oniguruma.h>

#include "common/utf8.h"

namespace tessel::tokenizer {
namespace {

constexpr unsigned long kRetryLimitInSearch = 10'000'000;

// Both settings are global to the library, so they are made once, even with several threads
// compiling at the same time. compile calls this before it touches a pattern.
void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    // A pattern from a downloaded tokenizer.json can backtrack without end on some text; a
    // search that exceeds this many retries fails (and its scan stops) instead of stalling.
    // Real pre-tokeniser patterns need a handful of retries per character.
    onig_set_retry_limit_in_search(kRetryLimitInSearch);
  });
}

}  // namespace

TokResult<std::unique_ptr<Regex>> Regex::compile(std::string_view pattern) {
  initialise_oniguruma();
  // The constructor is private, so make_unique cannot reach it. If compilation fails, the object
  // is dropped with a null regex_ and its destructor frees nothing.
  std::unique_ptr<Regex> out(new Regex());
  regex_t* reg = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&reg, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    return common::fail(TokenizerError{"invalid regex '" + std::string(pattern) + "': " +
                                       reinterpret_cast<const char*>(buf)});
  }
  out->regex_ = reg;
  return out;
}

Regex::~Regex() {
  if (regex_) onig_free(static_cast<regex_t*>(regex_));
}

std::vector<std::pair<size_t, size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  auto* reg = static_cast<regex_t*>(regex_);
  // A region per call keeps search state out of the shared object, so a const Regex can serve
  // several threads.
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  size_t pos = 0;
  while (pos <= text.size()) {
    // The search starts at pos but is given the whole text, so lookbehind and anchors see what
    // comes before pos.
    int r = onig_search(reg, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    // Negative means no match or an error such as the retry limit. Matches found so far are kept,
    // and stopping here means a text hits that limit at most once.
    if (r < 0) break;
    size_t b = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
    if (e == b) {
      // An empty match splits nothing; step over one character so the scan moves on.
      if (b >= text.size()) break;
      pos = b + common::utf8_lead_length(static_cast<unsigned char>(text[b]));
      continue;
    }
    out.emplace_back(b, e);
    pos = e;
  }
  onig_region_free(region, 1);
  return out;
}

std::vector<std::pair<size_t, size_t>> Pattern::find_all(std::string_view text) const {
  if (regex) return regex->find_all(text);
  std::vector<std::pair<size_t, size_t>> out;
  // An empty literal would be found at every position without moving pos, and the loop would not
  // end.
  if (literal.empty()) return out;
  size_t pos = 0;
  while ((pos = text.find(literal, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal.size());
    // Continues behind the match, so "aa" is found once in "aaa", at [0, 2).
    pos += literal.size();
  }
  return out;
}

// "String" is tried first and wins if both keys are present. `where` only prefixes the message
// about a malformed pattern.
TokResult<Pattern> parse_pattern(const nlohmann::json& value, std::string_view where) {
  Pattern p;
  if (value.is_object() && value.contains("String") && value["String"].is_string()) {
    p.literal = value["String"].get<std::string>();
    return p;
  }
  if (value.is_object() && value.contains("Regex") && value["Regex"].is_string()) {
    p.regex = TRY(Regex::compile(value["Regex"].get<std::string>()));
    return p;
  }
  return common::fail(TokenizerError{std::string(where) + ": pattern must be {\"String\": ...} or {\"Regex\": ...}"});
}

}  // namespace tessel::tokenizer
