#pragma once
// Standard base64 (the RFC 4648 alphabet with "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view bytes);

// None when the text is not canonical padded base64 (wrong length, a character outside the
// alphabet, padding anywhere but the end).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common
