/*
 * Joins an error's stored parts into one line, separated by colons.
 */
#include "quarry/bert/error.h"

namespace quarry::bert {

std::string Error::display() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace quarry::bert
