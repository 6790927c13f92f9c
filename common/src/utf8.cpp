#include "common/utf8.h"

namespace common {

namespace {

// Bytes of the longest prefix at `at` that can begin a well-formed sequence (at least 1), and
// whether that prefix is a whole sequence.
size_t maximal_subpart(std::string_view text, size_t at, bool& complete) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  complete = false;
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
  for (; i < len && at + i < text.size(); ++i) {
    const unsigned char b = byte(at + i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return i;
  }
  complete = i == len;
  return i;
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t at) {
  bool complete = false;
  const size_t len = maximal_subpart(text, at, complete);
  return complete ? len : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run_start = 0;
  for (size_t i = 0; i < text.size();) {
    bool complete = false;
    const size_t len = maximal_subpart(text, i, complete);
    if (!complete) {
      out.append(text.substr(run_start, i - run_start));
      out += "\xEF\xBF\xBD";
      run_start = i + len;
    }
    i += len;
  }
  out.append(text.substr(run_start));
  return out;
}

}  // namespace common
