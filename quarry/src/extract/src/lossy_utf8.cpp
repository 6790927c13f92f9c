#include "quarry/extract/readers.h"

namespace quarry {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the maximal prefix at `at` that could start a well-formed sequence (1 when the
// lead byte itself is invalid), and whether the whole sequence is well-formed.
size_t scan_sequence(std::string_view s, size_t at, bool& complete) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  complete = false;
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i < len && at + i < s.size(); ++i) {
    const unsigned char b = byte(at + i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return i;
  }
  complete = i == len;
  return i;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t run_start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    const size_t len = scan_sequence(bytes, i, complete);
    if (complete) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    out += kReplacement;
    i += len;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

void cap_utf8(std::string& text, size_t cap) {
  if (text.size() <= cap) return;
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace quarry
