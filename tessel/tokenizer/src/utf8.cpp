/*
 * Provides the byte-to-character table in both directions and the white-space test used for
 * stripping.
 */
#include "utf8.h"

#include "common/utf8.h"

namespace tessel::tokenizer {

// Built on first use; C++ makes that initialisation safe across threads.
const ByteLevelTable& byte_level_table() {
  static const ByteLevelTable table = [] {
    ByteLevelTable t;
    t.cp_to_byte.fill(-1);
    char32_t next_extra = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their own code point and the other 68 take 256 to 323 in byte order,
      // so a space (32) becomes 288, "Ġ".
      char32_t cp = printable ? static_cast<char32_t>(b) : next_extra++;
      t.byte_to_cp[b] = cp;
      common::utf8_append(t.byte_to_text[b], cp);
      t.cp_to_byte[cp] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return table;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace tessel::tokenizer
