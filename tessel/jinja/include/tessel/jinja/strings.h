#pragma once
// Python string operations that templates rely on, for the engine's filters and for method
// fallbacks built on top of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::jinja {

// Python's str.isspace() for one code point.
bool is_python_whitespace(char32_t cp);

// str.strip / lstrip / rstrip: with `chars`, removes any of those characters; without, whitespace.
std::string python_strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right);

// str.split: with a non-empty separator, the pieces between its occurrences (at most `max_splits`
// splits when >= 0); without one, the runs of non-whitespace.
std::vector<std::string> python_split(std::string_view s, const std::optional<std::string>& sep, long max_splits);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Where `needle` first occurs in `haystack` at or after `from` (npos when nowhere), in time
// linear in their lengths: std::string::find can take their product.
size_t find_text(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace tessel::jinja
