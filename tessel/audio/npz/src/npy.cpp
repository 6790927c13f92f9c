// One .npy member: magic, version, a header found by plain text search ('descr' and 'shape'),
// then the row-major payload taken as it stands (little-endian; byte order and Fortran order
// are never examined, so big-endian data load unswapped).

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/trim.h"
#include "common/utf8.h"
#include "tessel/audio/npz.h"
#include "npz_bytes.h"

namespace tessel::audio {
namespace {

constexpr uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// `code` is the type string without its byte-order mark; `size` is the bytes per element from
// which the payload length is computed.
struct ElementType {
  std::string_view code;
  size_t size;
  mlx::Dtype dtype;
};

// Booleans and signed bytes are read as unsigned bytes.
constexpr ElementType kElementTypes[] = {
    {"f2", 2, mlx::Dtype::F16}, {"f4", 4, mlx::Dtype::F32}, {"b1", 1, mlx::Dtype::U8}, {"u1", 1, mlx::Dtype::U8},
    {"i1", 1, mlx::Dtype::U8},  {"u4", 4, mlx::Dtype::U32}, {"i4", 4, mlx::Dtype::I32},
};

bool is_quote(char c) { return c == '\'' || c == '"'; }

// For "{'descr': '<f4', ..." the scan steps over the colon, space and opening quote, stops at the
// closing quote and looks up "f4". A type outside the table, such as f8, gives nullopt, which the
// caller reports as an unparsable dtype.
std::optional<ElementType> find_element_type(std::string_view header) {
  size_t at = header.find("'descr'");
  if (at == std::string_view::npos) return std::nullopt;
  // Length of 'descr' with its two quotes.
  at += 7;
  while (at < header.size() && (header[at] == ':' || header[at] == ' ')) ++at;
  while (at < header.size() && is_quote(header[at])) ++at;
  size_t end = at;
  while (end < header.size() && !is_quote(header[end])) ++end;
  std::string_view code = header.substr(at, end - at);
  while (!code.empty() && (code[0] == '<' || code[0] == '=' || code[0] == '>' || code[0] == '|')) code.remove_prefix(1);
  for (const ElementType& t : kElementTypes)
    if (t.code == code) return t;
  return std::nullopt;
}

// An unsigned decimal that fits in 64 bits, with an optional leading '+'.
std::optional<uint64_t> parse_dimension(std::string_view piece) {
  // from_chars accepts no plus sign itself, so it is removed first.
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Requiring the whole piece to be consumed rejects text such as "3x"; a value past 64 bits sets
  // ec.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The dimensions of the header's shape tuple; pieces that are not plain numbers are dropped.
std::optional<std::vector<uint64_t>> extract_npy_shape(std::string_view header) {
  size_t at = header.find("'shape'");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(at + 7);
  size_t open = rest.find('('), close = rest.find(')');
  // A close before the open would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view inner = rest.substr(open + 1, close - open - 1);
  std::vector<uint64_t> dims;
  // "(3, 4)" gives {3, 4}. "(5,)" gives {5}, as the empty piece after the comma is dropped, and
  // "()" gives no dimensions, which is a scalar rather than an error.
  while (true) {
    size_t comma = inner.find(',');
    // Without a comma, npos makes substr take all that is left, so the last piece is handled
    // before the break.
    std::string_view piece = common::trim(inner.substr(0, comma));
    if (auto d = parse_dimension(piece)) dims.push_back(*d);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return dims;
}

}  // namespace

NpzResult<mlx::Array> parse_npy_array(std::string_view key, std::span<const uint8_t> bytes) {
  // Ten bytes cover the magic, the two version bytes and a 16-bit header length, so the reads up
  // to the version check stay in bounds.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return common::fail(NpzError::npy(key, "not a valid .npy file (bad magic)"));
  size_t header_len = 0, header_start = 0;
  // Byte 6 is the major version: version 1 stores the header length in two bytes, later ones in
  // four, which moves the header start from 10 to 12.
  if (bytes[6] <= 1) {
    header_len = npz_bytes::u16_le(bytes, 8);
    header_start = 10;
  } else {
    if (bytes.size() < 12) return common::fail(NpzError::npy(key, "too short for NPY v2 header"));
    header_len = npz_bytes::u32_le(bytes, 8);
    header_start = 12;
  }
  // Subtracting from the size, already known to be at least header_start, cannot wrap, whereas
  // adding an untested header_len might.
  if (bytes.size() - header_start < header_len) return common::fail(NpzError::npy(key, "header truncated"));
  std::string_view header(reinterpret_cast<const char*>(bytes.data()) + header_start, header_len);
  if (!common::is_valid_utf8(header)) return common::fail(NpzError::npy(key, "header is not valid UTF-8"));

  std::optional<ElementType> type = find_element_type(header);
  if (!type) return common::fail(NpzError::npy(key, "cannot parse dtype"));
  std::optional<std::vector<uint64_t>> dims = extract_npy_shape(header);
  if (!dims) return common::fail(NpzError::npy(key, "cannot parse shape"));

  // A dimension or a size that does not fit is refused, never narrowed into another shape.
  std::vector<int32_t> shape;
  // Starting at 1 gives a scalar its one element; a zero dimension makes the count, and so the
  // bytes needed, 0.
  uint64_t count = 1;
  for (uint64_t d : *dims) {
    if (d > uint64_t(INT32_MAX))
      return common::fail(NpzError::npy(key, "shape dimension " + std::to_string(d) + " exceeds 2147483647"));
    // Two dimensions within the int32 limit always fit in 64 bits, but a third can overflow the
    // product.
    if (__builtin_mul_overflow(count, d, &count)) return common::fail(NpzError::npy(key, "element count overflows"));
    shape.push_back(int32_t(d));
  }
  uint64_t needed = 0;
  if (__builtin_mul_overflow(count, uint64_t(type->size), &needed))
    return common::fail(NpzError::npy(key, "byte count overflows"));

  const size_t data_start = header_start + header_len;
  const uint64_t available = bytes.size() - data_start;
  // Shape (3, 4) of f4 needs 12 * 4 = 48 bytes. Bytes beyond that are ignored, not refused.
  if (available < needed)
    return common::fail(NpzError::npy(
        key, "data truncated (need " + std::to_string(needed) + ", have " + std::to_string(available) + ")"));
  // The cast to size_t loses nothing, since needed is by now no larger than the bytes available.
  auto array = mlx::Array::from_bytes(bytes.subspan(data_start, size_t(needed)), shape, type->dtype);
  if (!array.ok()) return common::fail(NpzError::mlx(array.error().display()));
  return std::move(array).value();
}

}  // namespace tessel::audio
