#pragma once
// Unicode helpers over UTF-8 text. Sizes of text are counted in characters (Unicode scalar
// values), so these helpers walk code points rather than bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::text {

// Decodes the code point at byte offset `pos` and advances `pos` past it. Invalid bytes
// decode as U+FFFD one byte at a time.
char32_t decode_at(std::string_view s, size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_whitespace(char32_t cp);

// Number of code points.
size_t char_count(std::string_view s);

// Byte offset of every code point start, plus s.size() at the end (size char_count + 1).
std::vector<size_t> char_offsets(std::string_view s);

// The first / the last `n` code points (the whole text when it has fewer).
std::string_view prefix_chars(std::string_view s, size_t n);
std::string_view suffix_chars(std::string_view s, size_t n);

// Removes Unicode whitespace at both ends / at the start.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Unicode lower-casing, code point by code point.
std::string to_lower(std::string_view s);

// Splits on runs of Unicode whitespace; never yields empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The text as a terminal may show it without taking any of it as a command: control
// characters (C0 but for tab, DEL, C1) become "\xNN" or "\u{NN}", and bytes that are not
// UTF-8 become "\xNN". Escape sequences stored in file names or document text (clearing the
// screen, setting the title, writing the clipboard) are then printed, never obeyed.
std::string terminal_safe(std::string_view text);

// A file name as stored (its bytes as the file system has them, which need not be UTF-8) in a
// form that is UTF-8: each byte that is not part of a UTF-8 character becomes "\xNN" (upper
// case). Valid names pass unchanged, so most names read as they are.
std::string display_name(std::string_view raw);
// The bytes a display form stands for: each "\xNN" (either case) becomes that byte. For a name
// that came back from a client; the caller tries the name as given first, since a valid name
// may itself contain such text.
std::string name_from_display(std::string_view shown);

}  // namespace quarry::text
