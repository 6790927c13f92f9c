#pragma once
// Writing text into TOML files that programs edit line by line.

#include <string>
#include <string_view>

namespace common {

// A TOML basic string on one line: the text between double quotes, with the quote, the
// backslash and every control character escaped (\b \t \n \f \r, the rest as \uXXXX).
std::string toml_basic_string(std::string_view text);

// Whether the line is the header of the table `name`: "[name]", with spaces allowed inside the
// brackets and a comment after them (an array-of-tables header "[[name]]" is not).
bool is_toml_table_header(std::string_view line, std::string_view name);

}  // namespace common
