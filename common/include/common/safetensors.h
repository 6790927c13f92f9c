#pragma once
// The safetensors container: an 8-byte little-endian header length N, N bytes of JSON naming
// each tensor's element type, shape and data offsets, then the data section. A header is
// accepted only when its tensors tile the data section exactly, each one as long as its shape
// and element type say, so a view built from an accepted header never leaves the file.
//
// Errors are values with what was wrong and where, so that each program words them its own
// way; message() is the plain wording.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::safetensors {

// Element types of the container, by their names in the header.
enum class Dtype : uint8_t { Bool, U8, I8, F8_E5M2, F8_E4M3, F8_E8M0, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

std::string_view dtype_name(Dtype dtype);
size_t dtype_size(Dtype dtype);  // bytes per element
std::optional<Dtype> dtype_from_name(std::string_view name);

inline constexpr uint64_t kMaxHeaderBytes = 100'000'000;

struct TensorEntry {
  Dtype dtype = Dtype::U8;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // offsets within the data section
  uint64_t end = 0;
};

// One tensor's element type, shape and bytes, borrowed from the header and the mapping.
struct TensorView {
  Dtype dtype;
  std::span<const uint64_t> shape;
  std::span<const uint8_t> data;
};

struct HeaderError {
  enum class Kind : uint8_t {
    TooShort,           // size: the file's bytes, fewer than 8
    HeaderTooLarge,     // size: the header length
    HeaderPastEnd,      // size: the header length; limit: the file's bytes
    NotJson,            // detail: the JSON reader's text
    NotObject,
    MetadataNotObject,
    MetadataNotText,    // tensor: the metadata key
    EntryNotObject,     // tensor
    NoDtype,            // tensor
    UnknownDtype,       // tensor; detail: the dtype name
    NoShape,            // tensor
    ShapeNotSize,       // tensor
    NoOffsets,          // tensor: data_offsets missing or not two values
    OffsetsNotSizes,    // tensor
    OffsetsOutOfPlace,  // tensor, begin, end: not where the previous tensor ended, or reversed
    TooLarge,           // tensor: its shape and dtype need more bytes than 64 bits count
    SizeMismatch,       // tensor, begin, end; size: the bytes its shape and dtype need
    Coverage,           // size: bytes the tensors cover; limit: the data section's bytes;
                        // tensor, begin, end: the tensor that ends last (when there is one)
  };

  Kind kind = Kind::NotObject;
  std::string tensor;
  std::string detail;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t size = 0;
  uint64_t limit = 0;

  std::string message() const;
};

class Header {
 public:
  // Parses the header at the start of a whole container and borrows its data section.
  static Result<Header, HeaderError> parse(std::span<const uint8_t> file);
  // Checks a header read on its own against the length of the data section that follows it.
  static Result<Header, HeaderError> parse_json(std::string_view header, uint64_t data_length);
  // The header length N from the first 8 bytes; fails when fewer than 8 bytes are given.
  static Result<uint64_t, HeaderError> header_length(std::span<const uint8_t> first_bytes);

  std::vector<std::string_view> names() const;
  // Nothing when the header has no such tensor.
  std::optional<TensorView> find(std::string_view name) const;
  const TensorEntry* entry(std::string_view name) const;
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  size_t size() const { return tensors_.size(); }

 private:
  std::map<std::string, TensorEntry, std::less<>> tensors_;
  std::map<std::string, std::string> metadata_;
  std::span<const uint8_t> data_;  // empty when parsed without the data
};

}  // namespace common::safetensors
