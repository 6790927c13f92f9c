#include "quarry/extract/readers.h"

#include "common/utf8.h"

namespace quarry {
std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

bool cap_utf8(std::string& text, size_t cap) {
  if (text.size() <= cap) return false;
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return true;
}

}  // namespace quarry
