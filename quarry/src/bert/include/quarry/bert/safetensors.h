#pragma once
// A read-only view of one safetensors file: the JSON header's tensor table over the file's
// bytes, mapped into memory. Tensors of 32- and 16-bit floats can be read as f32.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::bert {

struct TensorInfo {
  std::string name;
  std::string dtype;           // as written in the header: "F32", "F16", "BF16", "I64", ...
  std::vector<int64_t> shape;
  size_t offset = 0;           // from the start of the data section
  size_t bytes = 0;

  size_t element_count() const;
  bool is_float() const { return dtype == "F32" || dtype == "F16" || dtype == "BF16"; }
};

class SafetensorsFile {
 public:
  // Maps the file and checks its header: sizes, offsets and dtypes must describe data inside it.
  static Result<SafetensorsFile> open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&& other) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  const std::filesystem::path& path() const { return path_; }
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;

  // The tensor's raw bytes inside the mapping.
  const std::byte* data(const TensorInfo& tensor) const { return data_ + tensor.offset; }
  // The tensor as f32 values; `out` holds element_count() floats. Only for float dtypes.
  void read_f32(const TensorInfo& tensor, float* out) const;

 private:
  SafetensorsFile() = default;

  std::filesystem::path path_;
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  const std::byte* data_ = nullptr;
  std::vector<TensorInfo> tensors_;
};

}  // namespace quarry::bert
