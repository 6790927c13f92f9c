/*
 * Checks, repairs, decodes and builds UTF-8 text. Validation and repair share one scanner that
 * measures how many bytes at a position belong together and whether they form a whole sequence, so
 * they agree on what is malformed. The decoder at the end does not use that scanner: it trusts the
 * lead byte and does not check the bytes that follow.
 */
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
  // Four lead bytes narrow this range: E0 and F0 raise the low end to shut out overlong forms, ED
  // lowers the high end to shut out surrogates, and F4 lowers it to stop at 10FFFF.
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
    // The offending byte is not counted, as it may begin a sequence of its own: E2 82 41 gives 2,
    // and the next scan starts at 41.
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
      // Well-formed bytes since the last replacement are copied in one go, and each malformed
      // stretch becomes a single replacement however many bytes it has.
      out.append(text.substr(run_start, i - run_start));
      out += kUtf8Replacement;
      run_start = i + len;
    }
    i += len;
  }
  out.append(text.substr(run_start));
  return out;
}

// Needs at to be inside the text. A sequence that would run past the end is read as one byte, so
// at still moves on and a loop over the text ends.
char32_t utf8_next(std::string_view text, size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t len = utf8_lead_length(lead);
  if (at + len > text.size()) len = 1;
  char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += len;
  return cp;
}

// Each branch is the shortest form for its range: 20AC falls in the third and gives E2 82 AC. A
// value above 10FFFF appends nothing.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace common
