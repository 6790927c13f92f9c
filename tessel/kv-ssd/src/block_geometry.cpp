/*
 * Writes and reads the short geometry texts that describe a stored tensor, along with the strict
 * integer parsing behind them. geom_kv produces the text, and geom_field, geom_i32 and geom_shape
 * read it back by plain text search rather than as general JSON, so writer and readers must agree
 * on the spelling. The integer parsers report failure in words, which geom_i32 and geom_shape turn
 * into header errors and parse_v_suffix into an absent result.
 */
#include "common/trim.h"
#include "tessel/kv-ssd/block_geometry.h"

#include <cstring>
#include <limits>

namespace tessel::kv_ssd {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
// parse_signed compares error texts with this constant to recognize an overflow, so it serves as a
// code as well as a message.
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

std::string csv(std::span<const int32_t> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// The tag is inserted without escaping, so it must hold no quote or backslash. Tag "planar",
// max_seq 16 and shape 1,8,16,64 give {"tag":"planar","max_seq":16,"shape":[1,8,16,64]}.
std::string geom_kv(std::string_view tag, int32_t max_seq, std::span<const int32_t> shape) {
  return "{\"tag\":\"" + std::string(tag) + "\",\"max_seq\":" + std::to_string(max_seq) + ",\"shape\":[" +
         csv(shape) + "]}";
}

common::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail(std::string(kEmpty));
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail(std::string(kInvalid));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication, so value never passes max. With max 255, "256"
    // reaches 25 and then digit 6, where (255 - 6) / 10 = 24 is less than 25: overflow. For "255"
    // the bound is 25 and the digit fits. max must be at least 9, or max - digit could wrap.
    // Scanning continues after an overflow, so "999x" is reported as an invalid digit.
    if (value > (max - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (overflow) return common::fail(std::string(kTooLarge));
  return value;
}

common::Result<int64_t, std::string> parse_signed(std::string_view text, int64_t min, int64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return common::fail(std::string(kEmpty));
  // Negating min directly could overflow, so 1 is added before and after: for -128, -(-127) + 1 =
  // 128.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  auto magnitude = parse_unsigned(text, limit);
  if (!magnitude.ok()) {
    if (magnitude.error() == kTooLarge && negative) return common::fail(std::string(kTooSmall));
    return common::fail(std::move(magnitude).error());
  }
  const uint64_t m = magnitude.value();
  // The same detour in reverse: a magnitude of 2^63 becomes -(2^63 - 1) - 1, the lowest int64_t.
  // Zero is handled apart because m - 1 would wrap.
  if (negative) return m == 0 ? int64_t{0} : -static_cast<int64_t>(m - 1) - 1;
  return static_cast<int64_t>(m);
}

// Finds the first occurrence of the quoted key and returns a view into geom, which must outlive
// it. A quoted value runs to the next quote, with no escapes; a bare one ends at a comma or brace.
// An array would be cut at its first comma, which is why geom_shape does its own search.
std::optional<std::string_view> geom_field(std::string_view geom, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = geom.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = geom.substr(at + needle.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const size_t close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close);
  }
  const size_t end = rest.find_first_of(",}");
  if (end == std::string_view::npos) return std::nullopt;
  return common::trim(rest.substr(0, end));
}

common::Result<int32_t, BlockIoError> geom_i32(std::string_view geom, std::string_view key) {
  const auto field = geom_field(geom, key);
  // An absent key, a non-number and a number outside int32_t all give this one message.
  auto bad = [&] { return BlockIoError::header("geom missing/bad '" + std::string(key) + "'"); };
  if (!field) return common::fail(bad());
  auto value = parse_signed(*field, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!value.ok()) return common::fail(bad());
  return static_cast<int32_t>(value.value());
}

common::Result<std::vector<int32_t>, BlockIoError> geom_shape(std::string_view geom) {
  // The match is exact, so unlike in geom_field no space may follow the colon.
  constexpr std::string_view kOpen = "\"shape\":[";
  const size_t at = geom.find(kOpen);
  if (at == std::string_view::npos) return common::fail(BlockIoError::header("geom missing shape"));
  const std::string_view rest = geom.substr(at + kOpen.size());
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return common::fail(BlockIoError::header("geom unterminated shape"));
  std::string_view body = common::trim(rest.substr(0, close));
  std::vector<int32_t> shape;
  if (body.empty()) return shape;
  while (true) {
    const size_t comma = body.find(',');
    // With no comma left, substr takes the whole rest. A trailing comma, as in "1,2,", leaves an
    // empty piece that fails to parse.
    const std::string_view piece = common::trim(body.substr(0, comma));
    auto value = parse_signed(piece, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!value.ok()) return common::fail(BlockIoError::header("bad shape elem: " + value.error()));
    shape.push_back(static_cast<int32_t>(value.value()));
    if (comma == std::string_view::npos) break;
    body = body.substr(comma + 1);
  }
  return shape;
}

std::vector<int32_t> shape_with_seq(std::span<const int32_t> shape, int32_t tokens) {
  std::vector<int32_t> out(shape.begin(), shape.end());
  // Only four-dimensional shapes have their third entry replaced: 1,8,4096,64 with 256 tokens
  // becomes 1,8,256,64. Other ranks come back unchanged.
  if (out.size() == 4) out[2] = tokens;
  return out;
}

std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes) {
  // Rounds down, so 10 bytes give 2 floats and the last 2 bytes are ignored. Copying avoids any
  // alignment demand on the input.
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Splits a tag ending such as "_v4_g32" into 4 and 32. Both numbers are required, and each must
// fit its result type, so "_v_g32", "_v4_g" and "_v256_g32" give nothing.
std::optional<std::pair<uint8_t, uint16_t>> parse_v_suffix(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "_v") return std::nullopt;
  const std::string_view rest = text.substr(2);
  const size_t g = rest.find("_g");
  if (g == std::string_view::npos || g == 0) return std::nullopt;
  const std::string_view group_text = rest.substr(g + 2);
  if (group_text.empty()) return std::nullopt;
  auto bits = parse_unsigned(rest.substr(0, g), 255);
  auto group = parse_unsigned(group_text, 65535);
  if (!bits.ok() || !group.ok()) return std::nullopt;
  return std::pair{static_cast<uint8_t>(bits.value()), static_cast<uint16_t>(group.value())};
}

std::string BlockIoError::text() const {
  switch (kind) {
    case Kind::ModelIdMismatch:
      return "KV block model_id mismatch: file has '" + first + "', expected '" + second + "'";
    case Kind::KvQuantMismatch:
      return "KV block kv_quant mismatch: file has '" + first + "', expected '" + second + "'";
    case Kind::Header: return "KV block header: " + first;
    case Kind::MissingTensor: return "KV block: missing tensor '" + first + "'";
    case Kind::TruncatedStore: return "KV block: refusing to persist a truncated store: " + first;
  }
  return "KV block: " + first;
}

}  // namespace tessel::kv_ssd
