#pragma once
// Finds a member name that occurs twice in the top-level object of a JSON text. The usual JSON
// reader keeps the last duplicate silently; files whose meaning would change that way are refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The first of `keys` that occurs more than once as a member of the top-level object of `text`;
// none when no such key repeats (or the text is not an object: the caller's parse reports that).
std::optional<std::string> repeated_top_level_key(std::string_view text, const std::vector<std::string>& keys);

}  // namespace common
