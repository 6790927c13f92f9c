#include "tessel/mlx/dtype.h"

namespace tessel::mlx {

size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bf16: case Dtype::F16: return 2;
    case Dtype::F32: case Dtype::U32: case Dtype::I32: return 4;
    case Dtype::U8: return 1;
  }
  return 1;
}

int dtype_runtime_code(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bf16: return 12;
    case Dtype::F16: return 9;
    case Dtype::F32: return 10;
    case Dtype::U8: return 1;
    case Dtype::U32: return 3;
    case Dtype::I32: return 7;
  }
  return 1;
}

Dtype dtype_from_runtime_code(int code) {
  // Indices into the Dtype order for codes 3..12; everything else reads as U8.
  static constexpr uint8_t kTable[10] = {4, 3, 3, 3, 5, 3, 1, 2, 3, 0};
  if (code < 3 || code > 12) return Dtype::U8;
  return static_cast<Dtype>(kTable[code - 3]);
}

std::string_view dtype_debug_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bf16: return "Bf16";
    case Dtype::F16: return "F16";
    case Dtype::F32: return "F32";
    case Dtype::U8: return "U8";
    case Dtype::U32: return "U32";
    case Dtype::I32: return "I32";
  }
  return "U8";
}

std::string_view device_debug_name(Device device) { return device == Device::Cpu ? "Cpu" : "Gpu"; }

}  // namespace tessel::mlx
