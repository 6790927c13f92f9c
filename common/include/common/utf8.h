#pragma once
// UTF-8 checks for text that arrives as bytes (files, request bodies, process output).

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t utf8_sequence_length(std::string_view text, size_t at);

bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by one U+FFFD (a sequence cut short
// counts once, as most decoders do).
std::string utf8_lossy(std::string_view text);

}  // namespace common
