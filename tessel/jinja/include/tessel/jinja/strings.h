#pragma once
// Python string operations that templates rely on, for the engine's filters and string methods.
// Case changes follow Unicode's simple (one code point to one) mappings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

// Python's str.isspace() for one code point.
bool is_python_whitespace(char32_t cp);

// str.strip / lstrip / rstrip: with `chars`, removes any of those characters; without, whitespace.
std::string python_strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right);

// str.split: with a non-empty separator, the pieces between its occurrences (at most `max_splits`
// splits when >= 0); without one, the runs of non-whitespace.
std::vector<std::string> python_split(std::string_view s, const std::optional<std::string>& sep, long max_splits);

// str.rsplit: as python_split, splitting from the end when `max_splits` >= 0.
std::vector<std::string> python_rsplit(std::string_view s, const std::optional<std::string>& sep, long max_splits);

// str.splitlines: the lines at each of Python's line boundaries, with them when `keep_ends`.
std::vector<std::string> python_splitlines(std::string_view s, bool keep_ends);

// str.replace: each occurrence of `from` (at most `count` when >= 0) replaced; an empty `from`
// inserts `to` before every character and at the end. Spends from the render's budget as it
// builds, failing once it is spent.
JResult<std::string> python_replace(std::string_view s, std::string_view from, std::string_view to, int64_t count);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// str.swapcase, str.capitalize (the first character in title case, the rest in lower case) and
// str.title (a character in title case after an uncased one, in lower case after a cased one).
std::string python_swapcase(std::string_view s);
std::string python_capitalize(std::string_view s);
std::string python_title(std::string_view s);

// Unicode character classes as Python's str.is... methods test them.
bool is_cased(char32_t cp);
bool is_lower_case(char32_t cp);
bool is_upper_or_title_case(char32_t cp);

// Where `needle` first occurs in `haystack` at or after `from` (npos when nowhere), in time
// linear in their lengths: std::string::find can take their product.
size_t find_text(std::string_view haystack, std::string_view needle, size_t from = 0);
// Where `needle` last occurs in `haystack` ending at or before `end` (npos when nowhere), also
// in linear time.
size_t rfind_text(std::string_view haystack, std::string_view needle, size_t end = std::string_view::npos);

}  // namespace tessel::jinja
