/*
 * Reads the header of a safetensors file and checks it against the data section before tensors can
 * be looked up. parse takes the whole file, gets the text's length from header_length and passes
 * the text to parse_json, which fills the tensor table and checks that the entries fit the data
 * exactly. parse then attaches the data bytes, so find can hand out spans into them. A header made
 * by parse_json alone knows names, types and shapes but has no data. The spans point into the
 * caller's buffer, which must outlive them.
 */
#include "tessel/loader/safetensors.h"

#include <algorithm>
#include <array>

#include "common/json_strict.h"

namespace tessel::loader {
namespace {

struct DtypeInfo {
  StDtype dtype;
  const char* name;
  size_t size;
};

// info() indexes this table by the enum's numeric value, so the rows must stand in the order of
// StDtype's values; a misplaced row would give a type another one's name and size.
constexpr std::array<DtypeInfo, 16> kDtypes = {{
    {StDtype::Bool, "BOOL", 1},
    {StDtype::U8, "U8", 1},
    {StDtype::I8, "I8", 1},
    {StDtype::F8_E5M2, "F8_E5M2", 1},
    {StDtype::F8_E4M3, "F8_E4M3", 1},
    {StDtype::F8_E8M0, "F8_E8M0", 1},
    {StDtype::I16, "I16", 2},
    {StDtype::U16, "U16", 2},
    {StDtype::F16, "F16", 2},
    {StDtype::BF16, "BF16", 2},
    {StDtype::I32, "I32", 4},
    {StDtype::U32, "U32", 4},
    {StDtype::F32, "F32", 4},
    {StDtype::F64, "F64", 8},
    {StDtype::I64, "I64", 8},
    {StDtype::U64, "U64", 8},
}};

const DtypeInfo& info(StDtype dtype) { return kDtypes[static_cast<size_t>(dtype)]; }

using Fail = common::Unexpected<std::string>;
Fail failure(std::string text) { return common::fail(std::move(text)); }

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Checks one tensor's members by kind only; whether the offsets agree with the shape and with the
// other tensors is left to parse_json, which sees them all.
common::Result<TensorEntry, std::string> read_entry(const std::string& name, const nlohmann::ordered_json& v) {
  if (!v.is_object()) return failure("tensor '" + name + "' is not an object");
  TensorEntry entry;
  auto dtype = v.find("dtype");
  if (dtype == v.end() || !dtype->is_string()) return failure("tensor '" + name + "' has no dtype");
  auto known = dtype_from_name(dtype->get<std::string>());
  if (!known) return failure("tensor '" + name + "' has unknown dtype " + dtype->get<std::string>());
  entry.dtype = *known;
  auto shape = v.find("shape");
  if (shape == v.end() || !shape->is_array()) return failure("tensor '" + name + "' has no shape");
  for (const auto& size : *shape) {
    // Negative and fractional numbers stop here, so the conversion below cannot wrap or round. An
    // empty shape passes and means one element.
    if (!size.is_number_unsigned()) return failure("tensor '" + name + "' has a shape entry that is not a size");
    entry.shape.push_back(size.get<uint64_t>());
  }
  auto offsets = v.find("data_offsets");
  if (offsets == v.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
      !(*offsets)[1].is_number_unsigned()) {
    return failure("tensor '" + name + "' needs data_offsets [begin, end]");
  }
  entry.begin = (*offsets)[0].get<uint64_t>();
  entry.end = (*offsets)[1].get<uint64_t>();
  return entry;
}

}  // namespace

std::string_view dtype_name(StDtype dtype) { return info(dtype).name; }
size_t dtype_size(StDtype dtype) { return info(dtype).size; }

std::optional<StDtype> dtype_from_name(std::string_view name) {
  for (const auto& d : kDtypes)
    if (name == d.name) return d.dtype;
  return std::nullopt;
}

common::Result<uint64_t, std::string> ShardHeader::header_length(std::span<const uint8_t> first_bytes) {
  if (first_bytes.size() < 8) return failure("file is " + std::to_string(first_bytes.size()) + " bytes, too short for a header");
  uint64_t n = 0;
  // The length is little-endian, so the loop starts at byte 7 and shifts the highest byte in
  // first. Hex bytes 10 01 and six zeros give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | first_bytes[static_cast<size_t>(i)];
  return n;
}

common::Result<ShardHeader, std::string> ShardHeader::parse(std::span<const uint8_t> file) {
  uint64_t n = TRY(header_length(file));
  if (n > kMaxHeaderBytes) return failure("header of " + std::to_string(n) + " bytes exceeds the limit");
  // header_length has refused files under 8 bytes, so the subtraction cannot wrap. In a 148-byte
  // file with n = 100 the text is bytes 8 to 107 and the data section is the 40 bytes from 108 on.
  if (n > file.size() - 8) {
    return failure("header length " + std::to_string(n) + " runs past the end of the file (" +
                   std::to_string(file.size()) + " bytes)");
  }
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), n);
  ShardHeader header = TRY(parse_json(text, file.size() - 8 - n));
  header.data_ = file.subspan(8 + n);
  return header;
}

common::Result<ShardHeader, std::string> ShardHeader::parse_json(std::string_view text, uint64_t data_length) {
  if (text.size() > kMaxHeaderBytes) return failure("header of " + std::to_string(text.size()) + " bytes exceeds the limit");
  auto parsed = common::json::parse_ordered(text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) return failure("invalid header JSON: " + parsed.error().text());
  if (!parsed->is_object()) return failure("header is not a JSON object");

  ShardHeader header;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) return failure("__metadata__ is not an object");
      for (const auto& [key, text_value] : value.items()) {
        if (!text_value.is_string()) return failure("__metadata__ value for '" + key + "' is not a string");
        header.metadata_[key] = text_value.get<std::string>();
      }
      continue;
    }
    header.tensors_[name] = TRY(read_entry(name, value));
  }

  // The tensors must tile the data section: sorted by offsets, each begins where the last ended.
  std::vector<const std::pair<const std::string, TensorEntry>*> order;
  order.reserve(header.tensors_.size());
  for (const auto& item : header.tensors_) order.push_back(&item);
  // Ties on begin are broken by end, so an empty tensor sorts before one with bytes at the same
  // place: [0, 0) then [0, 8) passes, while the reverse order would fail the begin check.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return std::pair(a->second.begin, a->second.end) < std::pair(b->second.begin, b->second.end);
  });
  uint64_t expected_begin = 0;
  for (const auto* item : order) {
    const auto& [name, entry] = *item;
    if (entry.begin != expected_begin || entry.end < entry.begin) return failure("invalid data offsets for tensor '" + name + "'");
    // F32 with shape [2, 3] needs 4 * 2 * 3 = 24 bytes.
    uint64_t bytes = dtype_size(entry.dtype);
    for (uint64_t size : entry.shape) {
      if (!checked_mul(bytes, size, bytes)) return failure("tensor '" + name + "' is too large to address");
    }
    if (bytes != entry.end - entry.begin) {
      return failure("tensor '" + name + "' spans " + std::to_string(entry.end - entry.begin) +
                     " bytes but its shape and dtype need " + std::to_string(bytes));
    }
    expected_begin = entry.end;
  }
  // Bytes left over after the last tensor are refused as well as missing ones; without tensors the
  // data section must be empty.
  if (expected_begin != data_length) {
    return failure("tensors cover " + std::to_string(expected_begin) + " bytes of a data section of " +
                   std::to_string(data_length));
  }
  return header;
}

// The views point at the table's own keys, so they are valid only while this header lives.
std::vector<std::string_view> ShardHeader::names() const {
  std::vector<std::string_view> out;
  out.reserve(tensors_.size());
  for (const auto& [name, entry] : tensors_) out.push_back(name);
  return out;
}

const TensorEntry* ShardHeader::entry(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::optional<TensorView> ShardHeader::find(std::string_view name) const {
  const TensorEntry* e = entry(name);
  if (e == nullptr) return std::nullopt;
  std::span<const uint8_t> bytes;
  // A header from parse_json has no data, and subspan past its end would be undefined, so such
  // tensors get an empty span. When end is 0, begin is 0 too, and the call is in range even on an
  // empty section.
  if (!data_.empty() || e->end == 0) bytes = data_.subspan(e->begin, e->end - e->begin);
  return TensorView{e->dtype, e->shape, bytes};
}

}  // namespace tessel::loader
