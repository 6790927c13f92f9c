/*
 * Reads the header of a safetensors file: eight bytes of length, that many bytes of JSON, then the
 * tensor data. Header::parse checks the length against the file and passes the JSON to parse_json,
 * which turns it into entries and proves that they tile the data section exactly. Only then does
 * parse attach the data bytes, as a view, so the file's memory must outlive the Header. Lookups
 * rely on that proof and do not check offsets again. Failures travel as a HeaderError, whose kind
 * decides which of its other fields carry meaning.
 */
#include "common/safetensors.h"

#include <algorithm>

#include "common/enum_rows.h"
#include "common/json_strict.h"

namespace common::safetensors {
namespace {

using Kind = HeaderError::Kind;

// Ties a Dtype to its spelling in the header and to the bytes one element takes.
struct DtypeRow {
  Dtype dtype;
  const char* name;
  size_t size;
};

constexpr DtypeRow kDtypeRows[] = {
    {Dtype::Bool, "BOOL", 1},       {Dtype::U8, "U8", 1},           {Dtype::I8, "I8", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1}, {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::F8_E8M0, "F8_E8M0", 1},
    {Dtype::I16, "I16", 2},         {Dtype::U16, "U16", 2},         {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},       {Dtype::I32, "I32", 4},         {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},         {Dtype::F64, "F64", 8},         {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
};
static_assert(rows_follow_enum(kDtypeRows, &DtypeRow::dtype, Dtype::U64),
              "kDtypeRows holds one row per Dtype, in declaration order");

using Json = nlohmann::ordered_json;

// Fills in just the kind and the tensor name; a caller with more to report sets the other fields
// through e.error before returning it.
Unexpected<HeaderError> failure(Kind kind, std::string tensor = {}) {
  HeaderError e;
  e.kind = kind;
  e.tensor = std::move(tensor);
  return fail(std::move(e));
}

// Returns false on overflow, and out then holds the wrapped product, so the caller must not go on
// with it.
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Checks the JSON types of one entry and copies its values out. Whether the offsets fit the shape,
// the dtype and the other tensors is left to parse_json, which sees them all.
Result<TensorEntry, HeaderError> read_entry(const std::string& name, const Json& v) {
  if (!v.is_object()) return failure(Kind::EntryNotObject, name);
  TensorEntry entry;
  auto dtype = v.find("dtype");
  if (dtype == v.end() || !dtype->is_string()) return failure(Kind::NoDtype, name);
  auto known = dtype_from_name(dtype->get<std::string>());
  if (!known) {
    auto e = failure(Kind::UnknownDtype, name);
    e.error.detail = dtype->get<std::string>();
    return e;
  }
  entry.dtype = *known;
  auto shape = v.find("shape");
  if (shape == v.end() || !shape->is_array()) return failure(Kind::NoShape, name);
  // An empty shape passes and stands for a scalar, a single element.
  for (const auto& size : *shape) {
    // Negative and fractional numbers are refused here, so get<uint64_t> can't convert them
    // silently.
    if (!size.is_number_unsigned()) return failure(Kind::ShapeNotSize, name);
    entry.shape.push_back(size.get<uint64_t>());
  }
  auto offsets = v.find("data_offsets");
  if (offsets == v.end() || !offsets->is_array() || offsets->size() != 2) return failure(Kind::NoOffsets, name);
  if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
    return failure(Kind::OffsetsNotSizes, name);
  }
  entry.begin = (*offsets)[0].get<uint64_t>();
  entry.end = (*offsets)[1].get<uint64_t>();
  return entry;
}

}  // namespace

std::string_view dtype_name(Dtype dtype) { return row_of(kDtypeRows, dtype).name; }
size_t dtype_size(Dtype dtype) { return row_of(kDtypeRows, dtype).size; }

std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& row : kDtypeRows)
    if (name == row.name) return row.dtype;
  return std::nullopt;
}

// The same field means different things by kind: size is the file's length for TooShort, the
// header's for HeaderTooLarge, the bytes needed for SizeMismatch and the bytes covered for
// Coverage.
std::string HeaderError::message() const {
  const std::string quoted = "'" + tensor + "'";
  switch (kind) {
    case Kind::TooShort: return "file is " + std::to_string(size) + " bytes, too short for a header";
    case Kind::HeaderTooLarge: return "header of " + std::to_string(size) + " bytes exceeds the limit";
    case Kind::HeaderPastEnd:
      return "header length " + std::to_string(size) + " runs past the end of the file (" + std::to_string(limit) +
             " bytes)";
    case Kind::NotJson: return "invalid header JSON: " + detail;
    case Kind::NotObject: return "header is not a JSON object";
    case Kind::MetadataNotObject: return "__metadata__ is not an object";
    case Kind::MetadataNotText: return "__metadata__ value for " + quoted + " is not a string";
    case Kind::EntryNotObject: return "tensor " + quoted + " is not an object";
    case Kind::NoDtype: return "tensor " + quoted + " has no dtype";
    case Kind::UnknownDtype: return "tensor " + quoted + " has unknown dtype " + detail;
    case Kind::NoShape: return "tensor " + quoted + " has no shape";
    case Kind::ShapeNotSize: return "tensor " + quoted + " has a shape entry that is not a size";
    case Kind::NoOffsets:
    case Kind::OffsetsNotSizes: return "tensor " + quoted + " needs data_offsets [begin, end]";
    case Kind::OffsetsOutOfPlace: return "invalid data offsets for tensor " + quoted;
    case Kind::TooLarge: return "tensor " + quoted + " is too large to address";
    case Kind::SizeMismatch:
      // The subtraction can't wrap, as parse_json reports end < begin as OffsetsOutOfPlace before
      // it compares sizes.
      return "tensor " + quoted + " spans " + std::to_string(end - begin) + " bytes but its shape and dtype need " +
             std::to_string(size);
    case Kind::Coverage:
      return "tensors cover " + std::to_string(size) + " bytes of a data section of " + std::to_string(limit);
  }
  return "invalid safetensors header";
}

// Needs no more than the first eight bytes, so a caller can learn the header's length before
// reading the rest. The value is not checked against any limit here.
Result<uint64_t, HeaderError> Header::header_length(std::span<const uint8_t> first_bytes) {
  if (first_bytes.size() < 8) {
    auto e = failure(Kind::TooShort);
    e.error.size = first_bytes.size();
    return e;
  }
  uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte: 10 01 00 00 00 00 00 00
  // (hex) gives 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | first_bytes[static_cast<size_t>(i)];
  return n;
}

Result<Header, HeaderError> Header::parse(std::span<const uint8_t> file) {
  const uint64_t n = TRY(header_length(file));
  if (n > kMaxHeaderBytes) {
    auto e = failure(Kind::HeaderTooLarge);
    e.error.size = n;
    return e;
  }
  // header_length has made sure of eight bytes, so the subtraction can't wrap, whereas 8 + n on
  // the left could for a huge n if the limit above were lifted.
  if (n > file.size() - 8) {
    auto e = failure(Kind::HeaderPastEnd);
    e.error.size = n;
    e.error.limit = file.size();
    return e;
  }
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), n);
  // What follows the JSON is the data section: a file of 100 bytes with n = 60 leaves 32.
  Header header = TRY(parse_json(text, file.size() - 8 - n));
  header.data_ = file.subspan(8 + n);
  return header;
}

// Works without the tensor data, needing just its length. A Header obtained straight from here has
// an empty data_, so find gives the dtype and shape but no bytes.
Result<Header, HeaderError> Header::parse_json(std::string_view text, uint64_t data_length) {
  if (text.size() > kMaxHeaderBytes) {
    auto e = failure(Kind::HeaderTooLarge);
    e.error.size = text.size();
    return e;
  }
  // A key given twice keeps its last value, in its first place.
  auto parsed = json::parse_ordered(text, json::DuplicateKeys::KeepLast);
  if (!parsed) {
    auto e = failure(Kind::NotJson);
    e.error.detail = parsed.error().text();
    return e;
  }
  if (!parsed->is_object()) return failure(Kind::NotObject);

  Header header;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) return failure(Kind::MetadataNotObject);
      for (const auto& [key, text_value] : value.items()) {
        if (!text_value.is_string()) return failure(Kind::MetadataNotText, key);
        header.metadata_[key] = text_value.get<std::string>();
      }
      continue;
    }
    header.tensors_[name] = TRY(read_entry(name, value));
  }

  // The tensors must tile the data section: sorted by offsets, each begins where the last ended.
  std::vector<const std::pair<const std::string, TensorEntry>*> order;
  // The pointers refer to items inside tensors_, which must not change while order is in use.
  order.reserve(header.tensors_.size());
  for (const auto& item : header.tensors_) order.push_back(&item);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    // The end breaks ties so that an empty tensor comes before a filled one at the same place: [0,
    // 0] then [0, 16] passes, while the other order would find 0 where 16 is expected.
    return std::pair(a->second.begin, a->second.end) < std::pair(b->second.begin, b->second.end);
  });
  uint64_t expected_begin = 0;
  for (const auto* item : order) {
    // Named, not structured bindings: the lambda below captures them (clang before 16 cannot).
    const auto& name = item->first;
    const auto& entry = item->second;
    auto located = [&](Kind kind) {
      auto e = failure(kind, name);
      e.error.begin = entry.begin;
      e.error.end = entry.end;
      return e;
    };
    // Catches gaps and overlaps alike: after [0, 8], both [12, 24] and [4, 24] fail, because
    // neither begins at 8.
    if (entry.begin != expected_begin || entry.end < entry.begin) return located(Kind::OffsetsOutOfPlace);
    uint64_t bytes = dtype_size(entry.dtype);
    for (uint64_t size : entry.shape) {
      // F32 with shape [2, 3] gives 4 * 2 * 3 = 24 bytes. Without the overflow check a huge shape
      // could wrap round to a small size that matches the offsets.
      if (!checked_mul(bytes, size, bytes)) return failure(Kind::TooLarge, name);
    }
    if (bytes != entry.end - entry.begin) {
      auto e = located(Kind::SizeMismatch);
      e.error.size = bytes;
      return e;
    }
    expected_begin = entry.end;
  }
  // The loop proves there are no gaps between tensors; this proves there are no bytes left over or
  // lacking at the end. With no tensors the data section must be empty.
  if (expected_begin != data_length) {
    HeaderError e;
    e.kind = Kind::Coverage;
    e.size = expected_begin;
    e.limit = data_length;
    if (!order.empty()) {
      e.tensor = order.back()->first;
      e.begin = order.back()->second.begin;
      e.end = order.back()->second.end;
    }
    return fail(std::move(e));
  }
  return header;
}

// The views point at the keys in tensors_, so they last no longer than this Header.
std::vector<std::string_view> Header::names() const {
  std::vector<std::string_view> out;
  out.reserve(tensors_.size());
  for (const auto& [name, entry] : tensors_) out.push_back(name);
  return out;
}

// The pointer leads into tensors_ and is null for an unknown name.
const TensorEntry* Header::entry(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::optional<TensorView> Header::find(std::string_view name) const {
  const TensorEntry* e = entry(name);
  if (e == nullptr) return std::nullopt;
  std::span<const uint8_t> bytes;
  // An empty data_ with a nonzero end means the header was parsed without its data; subspan would
  // then reach out of range, so bytes stays empty.
  if (!data_.empty() || e->end == 0) bytes = data_.subspan(e->begin, e->end - e->begin);
  return TensorView{e->dtype, e->shape, bytes};
}

}  // namespace common::safetensors
