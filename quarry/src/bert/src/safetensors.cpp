#include "quarry/bert/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/half.h"

namespace quarry::bert {

namespace {

// Bytes per element, or 0 for a dtype this reader does not know.
size_t dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "BOOL" || dtype == "U8" || dtype == "I8" || dtype == "F8_E5M2" || dtype == "F8_E4M3") return 1;
  return 0;
}

Error file_error(const std::filesystem::path& path, std::string what) {
  return Error(std::move(what)).context("could not read " + path.string());
}

std::string errno_text(int code) { return std::strerror(code); }

}  // namespace

size_t TensorInfo::element_count() const {
  size_t count = 1;
  for (int64_t d : shape) count *= static_cast<size_t>(d);
  return count;
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile file;
  file.path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(file_error(path, errno_text(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return common::fail(file_error(path, errno_text(code)));
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    return common::fail(file_error(path, "the file is too short to be safetensors (" + std::to_string(size) + " bytes)"));
  }
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int map_errno = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) return common::fail(file_error(path, errno_text(map_errno)));
  file.mapping_ = mapping;
  file.mapping_size_ = size;
  const auto* bytes = static_cast<const std::byte*>(mapping);

  uint64_t header_size = 0;
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | static_cast<uint8_t>(bytes[i]);
  if (header_size > size - 8)
    return common::fail(file_error(path, "the header length " + std::to_string(header_size) +
                                             " runs past the end of the file (" + std::to_string(size) + " bytes)"));
  file.data_ = bytes + 8 + header_size;
  size_t data_size = size - 8 - header_size;

  nlohmann::json header = nlohmann::json::parse(reinterpret_cast<const char*>(bytes + 8),
                                                reinterpret_cast<const char*>(bytes + 8 + header_size), nullptr, false);
  if (header.is_discarded() || !header.is_object())
    return common::fail(file_error(path, "the header is not a JSON object"));

  for (const auto& item : header.items()) {
    // Named, not structured bindings: a lambda below captures the name.
    const std::string& name = item.key();
    const nlohmann::json& entry = item.value();
    if (name == "__metadata__") continue;
    auto bad = [&](const std::string& what) { return file_error(path, "tensor " + name + ": " + what); };
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() || !entry.contains("shape") ||
        !entry["shape"].is_array() || !entry.contains("data_offsets") || !entry["data_offsets"].is_array() ||
        entry["data_offsets"].size() != 2)
      return common::fail(bad("the header entry lacks dtype, shape or data_offsets"));
    TensorInfo info;
    info.name = name;
    info.dtype = entry["dtype"].get<std::string>();
    size_t element_size = dtype_size(info.dtype);
    if (element_size == 0) return common::fail(bad("unknown dtype " + info.dtype));
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_unsigned()) return common::fail(bad("the shape holds a value that is not a size"));
      info.shape.push_back(d.get<int64_t>());
    }
    const auto& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      return common::fail(bad("data_offsets are not sizes"));
    uint64_t begin = offsets[0].get<uint64_t>();
    uint64_t end = offsets[1].get<uint64_t>();
    if (begin > end || end > data_size)
      return common::fail(bad("its data [" + std::to_string(begin) + ", " + std::to_string(end) +
                              ") lies outside the file's " + std::to_string(data_size) + " data bytes"));
    // Overflow-safe element count: a shape product that does not match the byte range is refused.
    unsigned __int128 expected = element_size;
    for (int64_t d : info.shape) expected *= static_cast<uint64_t>(d);
    if (expected != end - begin)
      return common::fail(bad("its shape needs " + std::to_string(static_cast<uint64_t>(expected)) + " bytes but " +
                              std::to_string(end - begin) + " are stored"));
    info.offset = begin;
    info.bytes = end - begin;
    file.tensors_.push_back(std::move(info));
  }
  return file;
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this != &other) {
    if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
    path_ = std::move(other.path_);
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

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  for (const auto& tensor : tensors_)
    if (tensor.name == name) return &tensor;
  return nullptr;
}

void SafetensorsFile::read_f32(const TensorInfo& tensor, float* out) const {
  const std::byte* src = data(tensor);
  size_t count = tensor.element_count();
  if (tensor.dtype == "F32") {
    std::memcpy(out, src, count * sizeof(float));
    return;
  }
  bool brain = tensor.dtype == "BF16";
  for (size_t i = 0; i < count; ++i) {
    uint16_t bits;
    std::memcpy(&bits, src + 2 * i, sizeof bits);
    out[i] = brain ? common::bf16_to_f32(bits) : common::f16_to_f32(bits);
  }
}

}  // namespace quarry::bert
