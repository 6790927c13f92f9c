#pragma once
// Reading and writing a few keys of the indexers' config.toml files while leaving everything
// else in them exactly as the engine (or the user) wrote it: comments, order, spacing and keys
// the app knows nothing about.
//
// A file is handled as lines split at line feeds. A section is the lines after its header
// "[name]" up to the next line that begins with "[". A key's line is one whose text starts with
// the key followed by a space, a tab or "="; its value runs to the end of that line, or, when
// an array, inline table or multi-line string is still open there, to the line that closes it,
// so such a value is read and replaced whole.
//
// Writes never break a file: every string the app writes is a TOML basic string with escapes; a
// file that exists but cannot be read, or is not UTF-8, is left untouched; a change whose result
// would not be valid TOML is refused. Each refusal and write failure is logged ("could not
// update <path>: <reason>") and reported only as false.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyard {

struct EngineTOML {
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // key, TOML value text

  // The key's raw value text in the first section of that name: everything after the first "="
  // up to the value's end, trimmed of spaces and tabs, quotes and any trailing comment included
  // (a value over several lines keeps its line feeds). Nothing when the file cannot be read as
  // UTF-8 or the section or key is missing.
  static std::optional<std::string> value(const std::filesystem::path& file, std::string_view section,
                                          std::string_view key);

  // The strings of an array value, escapes resolved, in order; empty when the key is missing.
  static std::vector<std::string> stringArray(const std::filesystem::path& file, std::string_view section,
                                              std::string_view key);
  // The strings that stand in a value text (see stringArray).
  static std::vector<std::string> stringsIn(std::string_view valueText);

  // A TOML basic string: the text between double quotes, with the quote, the backslash and the
  // control characters escaped.
  static std::string basicString(std::string_view text);
  // "[" + each string as a basic string, joined by ", " + "]"; "[]" for none.
  static std::string arrayLiteral(const std::vector<std::string>& strings);

  // Sets each key of the section to its value text, in order: a key's existing line (its whole
  // value) is replaced by "key = value"; a missing key's line goes directly under the header,
  // so missing keys of one call read in reverse order; a missing section is appended, after an
  // empty line unless the file ends with one. A missing file is created (mode 0600) with its
  // folder; an existing file keeps its permissions. True when the file was written.
  static bool set(const std::filesystem::path& file, std::string_view section, const Pairs& pairs);

  // The text that set() writes for a file holding `text`; nothing when the result would not be
  // valid TOML (the reason in `why` when given).
  static std::optional<std::string> setText(std::string_view text, std::string_view section, const Pairs& pairs,
                                            std::string* why = nullptr);
};

}  // namespace halyard
