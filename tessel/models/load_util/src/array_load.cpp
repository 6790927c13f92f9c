#include "tessel/models/load_util/load_util.h"

namespace tessel::models {

Result<mlx::Array> array_from_mapped(const loader::MappedTensor& tensor) {
  // The binding takes 32-bit sizes; the loader's check names the tensor in its refusal.
  TRY(tensor.shape_i32());
  return mlx::Array::from_safetensor_view(
      mlx::SafetensorView{loader::dtype_name(tensor.dtype), tensor.shape, tensor.data});
}

Result<mlx::Array> bf16_scales(mlx::Array array) {
  const mlx::Dtype dtype = array.dtype();
  if (dtype != mlx::Dtype::F16 && dtype != mlx::Dtype::F32) return array;
  return array.astype(mlx::Dtype::Bf16, mlx::Device::Cpu);
}

Result<mlx::Array> bf16_param(mlx::Array array) {
  if (array.dtype() == mlx::Dtype::Bf16) return array;
  return array.astype(mlx::Dtype::Bf16, mlx::Device::Cpu);
}

}  // namespace tessel::models
