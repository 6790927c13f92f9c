#pragma once
// "near me" means nothing to a search engine: it answers for wherever its servers think the
// request came from. search_web puts the user's place in its stead, or refuses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halyard {

// The byte range (start, length) of the first near-me phrase in the query ("near me", "nearby",
// "around here", "in my area", …); a bare "near", "around", "close to", "closest to" or
// "next to" is not one.
std::optional<std::pair<size_t, size_t>> nearMeRange(std::string_view query);

// The query with that phrase replaced by "in <place>", double spaces made single once, and
// spaces and tabs trimmed.
std::string placeNearMe(std::string_view query, std::pair<size_t, size_t> range, std::string_view place);

}  // namespace halyard
