#pragma once
// Numbers in fixed-point notation with a given count of decimals, as pages and messages
// show them.

#include <cmath>
#include <cstdio>
#include <string>

namespace tessel::metrics {

// No thousands separators; 0 decimals means no decimal point. `sign` writes "+" before zero
// and positive values. Infinities read "inf" and "-inf", NaN "NaN".
inline std::string fixed_text(double value, int decimals, bool sign = false) {
  if (std::isnan(value)) return "NaN";
  char buf[400];  // the widest double in fixed notation has 309 integer digits
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, value);
  return buf;
}

}  // namespace tessel::metrics
