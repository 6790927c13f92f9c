/*
 * Writes a byte count as a short decimal size, stepping by 1000 and dropping trailing zeros, so
 * 1,234,567 becomes "1.2 MB" and 1,000,000 becomes "1 MB".
 */
#include "halyard/onboarding/byte_text.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace halyard {

std::string fileByteCount(int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  // INT64_MIN has no positive counterpart, and negating it would overflow, so INT64_MAX stands in
  // for it.
  if (bytes < 0) return "-" + fileByteCount(bytes == INT64_MIN ? INT64_MAX : -bytes);
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  struct Unit {
    std::string_view name;
    int decimals;
  };
  constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Rounding may carry into the next unit (999,999 bytes is "1 MB", not "1000 KB").
  auto rounded = [&](double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return std::stod(text);
  };
  // The test uses the rounded figure: 999,999 bytes is 999.999 KB, rounds to 1000 and moves on.
  // The last unit has no successor, so the loop stops there.
  while (unit + 1 < units.size() && rounded(value, units[unit].decimals) >= 1000.0) {
    value /= 1000.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", units[unit].decimals, value);
  std::string number(text);
  // Only a fraction may lose zeros; without this check "100" would shrink to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + std::string(units[unit].name);
}

}  // namespace halyard
