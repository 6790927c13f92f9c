#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decoding_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kDecoding = decoding_table();

// One table per position of a four-digit group, each holding the digit's bits already shifted
// into place and a high bit for a character outside the alphabet, so a group decodes with four
// loads and three ORs.
constexpr std::array<uint32_t, 256> shifted_table(int shift) {
  std::array<uint32_t, 256> table{};
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = kDecoding[i] < 0 ? 0x80000000u : static_cast<uint32_t>(kDecoding[i]) << shift;
  return table;
}

constexpr auto kDigit0 = shifted_table(18);
constexpr auto kDigit1 = shifted_table(12);
constexpr auto kDigit2 = shifted_table(6);
constexpr auto kDigit3 = shifted_table(0);

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  // Sized once and written through a pointer: pictures of several megabytes arrive this way.
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t full = pad == 0 ? text.size() : text.size() - 4;
  uint32_t bad = 0;
  for (size_t i = 0; i < full; i += 4, dst += 3) {
    const uint32_t v = kDigit0[src[i]] | kDigit1[src[i + 1]] | kDigit2[src[i + 2]] | kDigit3[src[i + 3]];
    bad |= v;
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>((v >> 8) & 0xFF);
    dst[2] = static_cast<char>(v & 0xFF);
  }
  if (bad & 0x80000000u) return std::nullopt;
  if (pad == 0) return out;
  const uint8_t* tail = src + full;
  const int32_t a = kDecoding[tail[0]], b = kDecoding[tail[1]];
  const int32_t c = pad == 1 ? kDecoding[tail[2]] : 0;
  if ((a | b | c) < 0) return std::nullopt;
  const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
  // Canonical text leaves the bits after the last byte at zero: "QR==" is not another "QQ==".
  if (v & (pad == 2 ? 0xFFFFu : 0xFFu)) return std::nullopt;
  dst[0] = static_cast<char>(v >> 16);
  if (pad == 1) dst[1] = static_cast<char>((v >> 8) & 0xFF);
  return out;
}

}  // namespace common
