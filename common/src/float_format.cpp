#include "common/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common {
namespace {

// Shortest digits and decimal exponent: value = 0.d1d2...dn × 10^point, i.e. the decimal
// point sits `point` places after the first digit's left side.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;
};

template <class F>
Decimal decompose(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mantissa)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

template <class F>
std::string non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string json_style(F value, int max_plain_digits) {
  if (!std::isfinite(value)) return non_finite(value);
  Decimal d = decompose(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (d.digits == "0") return out + "0.0";
  if (n <= kk && kk <= max_plain_digits) {
    out += d.digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain_digits) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string plain_style(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  Decimal d = decompose(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (d.digits == "0") return out + "0";
  if (kk >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(kk - n), '0');
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace

std::string format_f64(double value) { return json_style(value, 16); }
std::string format_f32(float value) { return json_style(value, 13); }
std::string format_f64_plain(double value) { return plain_style(value); }
std::string format_f32_plain(float value) { return plain_style(value); }

std::string json_number(double value) { return std::isfinite(value) ? format_f64(value) : "null"; }
std::string json_number(float value) { return std::isfinite(value) ? format_f32(value) : "null"; }

}  // namespace common
