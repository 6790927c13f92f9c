#pragma once
// Shortest round-trip decimal text of floats: the fewest significant digits that read back
// to the same value (f32 digits for a float, f64 digits for a double).

#include <string>

namespace common {

// JSON form: a whole number keeps ".0" (1.0, 100.0); very large or small magnitudes use an
// exponent without "+" or padding (1e20, 1.5e-7). f64 writes plain decimals for 16 integer
// digits, f32 for 13; both down to 0.00001. Non-finite values give "NaN", "inf", "-inf".
std::string format_f64(double value);
std::string format_f32(float value);

// Plain decimal, never an exponent, no ".0" on whole numbers (1, 0.5, 100000000000000000000).
std::string format_f64_plain(double value);
std::string format_f32_plain(float value);

// The JSON number text, or "null" for a value that is not finite.
std::string json_number(double value);
std::string json_number(float value);

}  // namespace common
