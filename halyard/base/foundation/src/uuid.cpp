/*
 * Makes, reads, prints and hashes 16-byte UUIDs. Parsing takes hex digits of either case, while
 * printing gives capitals.
 */
#include "halyard/base/foundation/uuid.h"

#include <cstring>
#include <random>

#include "common/random.h"

namespace halyard {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t at) { return at == 8 || at == 13 || at == 18 || at == 23; }

}  // namespace

Uuid Uuid::random() {
  Uuid id;
  if (!common::fill_random(id.bytes).ok()) {
    std::random_device device;  // the same source by another road
    for (auto& b : id.bytes) b = static_cast<uint8_t>(device());
  }
  // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF below.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The fixed length keeps text[at + 1] in range and gives exactly 32 digits for 16 bytes. Digit
  // groups have even lengths, so a pair never straddles a dash position.
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  size_t byte = 0;
  for (size_t at = 0; at < text.size();) {
    if (isDashPosition(at)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
      continue;
    }
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  return id;
}

std::string Uuid::toString() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
    // as parse expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace halyard

size_t std::hash<halyard::Uuid>::operator()(const halyard::Uuid& id) const noexcept {
  uint64_t halves[2];
  std::memcpy(halves, id.bytes.data(), sizeof halves);
  // Without the multiplication, every id with two equal halves would give zero here.
  return std::hash<uint64_t>{}(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull));
}
