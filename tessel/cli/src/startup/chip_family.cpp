/*
 * Turns a CPU brand string such as "Apple M3 Pro" into a GPU family number, here 9.
 * apple_silicon_generation asks the source it is given for the string, and gpu_family_from_brand
 * checks, trims and parses it before the generation is mapped to a family. cpu_brand obtains a
 * brand string separately, from the first "model name" entry in /proc/cpuinfo. No state is kept
 * between calls, and failures come back as nullopt.
 */
#include "tessel/cli/startup/chip_family.h"

#include <vector>

#include "common/read_file.h"
#include "common/utf8.h"

namespace tessel::startup::chip_family {
namespace {

struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};

// The text must already be valid UTF-8: the bytes after each lead byte are read without a bounds
// check.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    size_t len = common::utf8_sequence_length(text, i);
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    char32_t cp = len == 1   ? b(0)
                  : len == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                  : len == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                             : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// Unicode White_Space, plus NUL (brand buffers are zero-padded).
bool trimmed(char32_t c) {
  return c == 0 || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Generations 3 and 4 share family 9, so from 5 on the family is the generation plus 5: 6 gives
// 11.
std::optional<uint8_t> family_of_generation(unsigned generation) {
  switch (generation) {
    case 0: return std::nullopt;
    case 1: return 7;
    case 2: return 8;
    case 3:
    case 4: return 9;
    case 5: return 10;
    default: return static_cast<uint8_t>((generation + 5) % 256);
  }
}

}  // namespace

std::optional<uint8_t> gpu_family_from_brand(std::string_view brand_bytes) {
  if (brand_bytes.empty() || brand_bytes.size() > kMaxBrandBytes) return std::nullopt;
  brand_bytes = brand_bytes.substr(0, brand_bytes.find('\0'));
  if (!common::is_valid_utf8(brand_bytes)) return std::nullopt;

  std::vector<CodePoint> chars = decode(brand_bytes);
  size_t first = 0, last = chars.size();
  while (first < last && trimmed(chars[first].value)) ++first;
  while (last > first && trimmed(chars[last - 1].value)) --last;
  // Eight characters are the shortest match, "Apple M" and one digit. The check also protects the
  // indexing below, which would fail on an empty or fully trimmed string.
  if (last - first < 8) return std::nullopt;
  std::string_view brand =
      brand_bytes.substr(chars[first].offset, chars[last - 1].offset + chars[last - 1].length - chars[first].offset);

  bool vendor = brand.starts_with("Apple ") || brand.starts_with("apple ") || brand.starts_with("APPLE ");
  if (!vendor || (brand[6] != 'M' && brand[6] != 'm')) return std::nullopt;

  unsigned generation = 0;
  size_t digits = 0;
  for (size_t i = 7; i < brand.size() && brand[i] >= '0' && brand[i] <= '9'; ++i, ++digits) {
    generation = generation * 10 + static_cast<unsigned>(brand[i] - '0');
    // Checking after each digit keeps a long run of digits from overflowing the number.
    if (generation > 255) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return family_of_generation(generation);
}

// Takes the first matching line, so further processors are ignored. Tabs before the colon are
// stripped from the key.
std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo) {
  size_t start = 0;
  while (start < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', start);
    std::string_view line = cpuinfo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      if (key == "model name") {
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> cpu_brand() {
  auto cpuinfo = common::read_whole_file("/proc/cpuinfo");
  if (!cpuinfo.ok()) return std::nullopt;
  return cpu_brand_from_cpuinfo(cpuinfo.value());
}

// Despite its name this returns the family and not the generation: "Apple M1" gives 7.
std::optional<uint8_t> apple_silicon_generation(const BrandSource& source) {
  auto brand = source();
  if (!brand) return std::nullopt;
  return gpu_family_from_brand(*brand);
}

}  // namespace tessel::startup::chip_family
