// The forgiving base64 reader of request images and audio: clients paste base64 with line
// breaks, stray padding or none at all, and all of those must decode.

#include <cstdio>

#include "common/utf8.h"
#include "tessel/server/image_io/image_io.h"

namespace tessel::server::image_io {
namespace {

int alphabet_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_skipped(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '='; }

// Unicode categories that are not shown as they are between 0x80 and 0xFF: the C1 controls,
// the no-break space and the soft hyphen.
bool shown_as_escape(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0xa0) || cp == 0xad; }

// The offending byte as a quoted character: the code point equal to the byte, with the
// escapes \0 \t \r \n \' \\ and \u{hex} for characters that do not show.
std::string quoted_char(unsigned char byte) {
  const char32_t cp = byte;
  switch (cp) {
    case 0: return "'\\0'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (shown_as_escape(cp)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
    return std::string("'") + hex + "'";
  }
  std::string out = "'";
  common::utf8_append(out, cp);
  return out + "'";
}

}  // namespace

ImageResult base64_decode(std::string_view text) {
  ImageBytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int pending = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_skipped(c)) continue;
    const int value = alphabet_value(c);
    if (value < 0) return common::fail("invalid base64 char " + quoted_char(c));
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  if (out.empty()) return common::fail(std::string("empty base64 payload"));
  return out;
}

}  // namespace tessel::server::image_io
