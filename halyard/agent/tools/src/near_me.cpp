/*
 * Finds phrases such as "near me" in a search query and swaps them for "in" plus a named place.
 * nearMeRange gives a byte offset and a length, and placeNearMe needs them together with the same
 * query to build the new text. A query without such a phrase gives no range.
 */
#include "common/trim.h"
#include "halyard/agent/tools/near_me.h"

#include <array>
#include <regex>

#include "common/unicode_case.h"

namespace halyard {
namespace {

// Null when the pattern doesn't compile; nearMeRange then finds no phrase instead of throwing.
const std::regex* nearMePattern() {
  static const std::regex* pattern = []() -> const std::regex* {
    try {
      return new std::regex(
          R"(\b(near|nearby|around|close to|closest to|next to)\s*(me|us|here|my (home|house|place|area))?\b|\bin my area\b)",
          std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
      return nullptr;
    }
  }();
  return pattern;
}

constexpr std::array<std::string_view, 5> kBareWords{"near", "around", "close to", "closest to", "next to"};

}  // namespace

std::optional<std::pair<size_t, size_t>> nearMeRange(std::string_view query) {
  const std::regex* pattern = nearMePattern();
  if (pattern == nullptr) return std::nullopt;
  for (auto match = std::cregex_iterator(query.data(), query.data() + query.size(), *pattern);
       match != std::cregex_iterator(); ++match) {
    // With the tail optional, "near the station" matches as "near " with its space, so the match
    // is trimmed and lowered before it is compared with the bare words.
    const std::string phrase = common::utf8_to_lower(common::trim(match->str(), " "));
    bool bare = false;
    for (std::string_view word : kBareWords) bare = bare || phrase == word;
    if (!bare) return std::pair{static_cast<size_t>(match->position()), static_cast<size_t>(match->length())};
  }
  return std::nullopt;
}

std::string placeNearMe(std::string_view query, std::pair<size_t, size_t> range, std::string_view place) {
  std::string text = std::string(query.substr(0, range.first)) + "in " + std::string(place) +
                     std::string(query.substr(range.first + range.second));
  std::string single;
  // Drops the second of two spaces where the pieces join.
  for (size_t i = 0; i < text.size(); ++i) {
    single += text[i];
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  std::string_view trimmed = single;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace halyard
