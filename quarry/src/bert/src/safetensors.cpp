/*
 * Maps a safetensors file read-only and lists its tensors, converting their data to f32 on
 * request. open checks the header and fills the tensor table; find searches that table, and
 * read_f32 copies values out of the mapping. A SafetensorsFile is the sole owner of its mapping,
 * which moves with it and is unmapped by the destructor. Header faults are turned into quarry's
 * own messages.
 */
#include "quarry/bert/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fd.h"
#include "common/half.h"
#include "common/safetensors.h"

namespace quarry::bert {

namespace {

namespace safetensors = common::safetensors;

Error file_error(const std::filesystem::path& path, std::string what) {
  return Error(std::move(what)).context("could not read " + path.string());
}

std::string errno_text(int code) { return std::strerror(code); }

// quarry's wording of what is wrong with a header.
std::string header_problem(const safetensors::HeaderError& e) {
  using Kind = safetensors::HeaderError::Kind;
  const std::string tensor = "tensor " + e.tensor + ": ";
  // Half-open range: begin 16 and end 48 print as "[16, 48)".
  std::string range = "[";
  range.append(std::to_string(e.begin)).append(", ").append(std::to_string(e.end)).append(")");
  switch (e.kind) {
    case Kind::TooShort: return "the file is too short to be safetensors (" + std::to_string(e.size) + " bytes)";
    case Kind::HeaderTooLarge:
      return "the header length " + std::to_string(e.size) + " exceeds the limit of " +
             std::to_string(safetensors::kMaxHeaderBytes) + " bytes";
    case Kind::HeaderPastEnd:
      return "the header length " + std::to_string(e.size) + " runs past the end of the file (" +
             std::to_string(e.limit) + " bytes)";
    case Kind::NotJson:
    case Kind::NotObject: return "the header is not a JSON object";
    case Kind::MetadataNotObject:
    case Kind::MetadataNotText: return "the header's __metadata__ is not a map of texts";
    case Kind::EntryNotObject:
    case Kind::NoDtype:
    case Kind::NoShape:
    case Kind::NoOffsets: return tensor + "the header entry lacks dtype, shape or data_offsets";
    case Kind::UnknownDtype: return tensor + "unknown dtype " + e.detail;
    case Kind::ShapeNotSize: return tensor + "the shape holds a value that is not a size";
    case Kind::OffsetsNotSizes: return tensor + "data_offsets are not sizes";
    case Kind::OffsetsOutOfPlace: return tensor + "its data " + range + " does not follow the data before it";
    case Kind::TooLarge: return tensor + "its shape needs more bytes than can be counted";
    case Kind::SizeMismatch:
      return tensor + "its shape needs " + std::to_string(e.size) + " bytes but " + std::to_string(e.end - e.begin) +
             " are stored";
    case Kind::Coverage:
      // Two faults share this kind. With 100 data bytes, a size of 120 means a tensor reaches
      // outside them, while a size of 80 means 20 bytes belong to no tensor. Testing for the first
      // keeps the subtraction below from wrapping.
      if (e.size > e.limit) {
        return tensor + "its data " + range + " lies outside the file's " + std::to_string(e.limit) + " data bytes";
      }
      return "the tensors leave " + std::to_string(e.limit - e.size) + " of the file's " + std::to_string(e.limit) +
             " data bytes unused";
  }
  // Reached only for a kind the switch does not list; without a default label the compiler can
  // warn about such a kind.
  return e.message();
}

}  // namespace

// The product of the dimensions: {2, 3} gives 6, an empty shape (a scalar) gives 1, and any zero
// dimension gives 0.
size_t TensorInfo::element_count() const {
  size_t count = 1;
  for (int64_t d : shape) count *= static_cast<size_t>(d);
  return count;
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile file;
  file.path_ = path;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(file_error(path, errno_text(errno)));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return common::fail(file_error(path, errno_text(errno)));
  size_t size = static_cast<size_t>(st.st_size);
  // The format starts with an 8-byte header length. This also keeps an empty file from mmap, which
  // refuses a length of 0.
  if (size < 8) {
    return common::fail(file_error(path, "the file is too short to be safetensors (" + std::to_string(size) + " bytes)"));
  }
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapping == MAP_FAILED) return common::fail(file_error(path, errno_text(errno)));
  // Stored before the header is parsed, so the destructor of `file` unmaps it on the error returns
  // below.
  file.mapping_ = mapping;
  file.mapping_size_ = size;

  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapping), size);
  auto header = safetensors::Header::parse(bytes);
  if (!header) return common::fail(file_error(path, header_problem(header.error())));
  const uint64_t header_size = safetensors::Header::header_length(bytes).value();
  // Tensor data starts after the 8-byte length and the header itself, and the offsets stored below
  // count from here.
  file.data_ = static_cast<const std::byte*>(mapping) + 8 + header_size;
  for (std::string_view name : header->names()) {
    const safetensors::TensorEntry& entry = *header->entry(name);
    TensorInfo info;
    info.name = std::string(name);
    info.dtype = std::string(safetensors::dtype_name(entry.dtype));
    info.shape.assign(entry.shape.begin(), entry.shape.end());
    info.offset = entry.begin;
    info.bytes = entry.end - entry.begin;
    file.tensors_.push_back(std::move(info));
  }
  return file;
}

// The assignment reads mapping_ before setting it, so this relies on the class giving its members
// empty defaults.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this != &other) {
    if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
    path_ = std::move(other.path_);
    // Clearing the source leaves one owner, so the mapping is not unmapped twice.
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    tensors_ = std::move(other.tensors_);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

// A linear search. The pointer refers into tensors_ and is valid only as long as those elements
// live.
const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  for (const auto& tensor : tensors_)
    if (tensor.name == name) return &tensor;
  return nullptr;
}

// `out` must have room for element_count() floats.
void SafetensorsFile::read_f32(const TensorInfo& tensor, float* out) const {
  const std::byte* src = data(tensor);
  size_t count = tensor.element_count();
  if (tensor.dtype == "F32") {
    std::memcpy(out, src, count * sizeof(float));
    return;
  }
  // Whatever is neither F32 nor BF16 is decoded as F16, so callers check is_float() first, as
  // TensorReader::read does.
  bool brain = tensor.dtype == "BF16";
  for (size_t i = 0; i < count; ++i) {
    uint16_t bits;
    // Copied bytewise because the data need not be aligned for uint16_t.
    std::memcpy(&bits, src + 2 * i, sizeof bits);
    out[i] = brain ? common::bf16_to_f32(bits) : common::f16_to_f32(bits);
  }
}

}  // namespace quarry::bert
