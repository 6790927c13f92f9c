#pragma once
// The GPU kernels of the codec stores: each one lives in a process-wide slot that builds it on
// first use and keeps the kernel, or the build's failure, for the life of the process. Here a
// kernel name resolves to a CPU implementation registered under it (tessel/mlx), which the slot
// registers just before its build; the generated header texts are kept all the same, since they
// carry the codec's constants as exact bit patterns.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// "as_type<float>(0x402DEE42u)": a float constant as its bit pattern, so the kernel sees
// exactly the CPU codec's bits.
std::string float_bits_literal(float value);
// "constant float NAME[n] = {\n    <literal>,\n    ...\n};\n"
std::string float_table_text(const char* name, std::span<const float> values);

class CodecKernel {
 public:
  // `short_name` prefixes a failed build's error ("q8_quantize kernel init: ..."); without an
  // implementation the build fails as a kernel whose source does not compile.
  CodecKernel(const char* short_name, std::string name, std::string header, std::string body,
              std::vector<std::string> input_names, std::vector<std::string> output_names,
              std::optional<mlx::KernelImplementation> implementation);
  Result<const mlx::MetalKernel*> get();

 private:
  const char* short_name_;
  std::optional<mlx::KernelImplementation> implementation_;
  std::string name_;
  mlx::MetalKernelSlot slot_;
};

// One launch: inputs, outputs (shape and type), an optional template type, whether outputs
// start at zero, the grid and the thread group.
struct KernelCall {
  std::vector<const mlx::Array*> inputs;
  std::vector<std::pair<std::vector<int32_t>, mlx::Dtype>> outputs;
  std::optional<std::pair<const char*, mlx::Dtype>> template_type;
  bool zero_outputs = false;
  std::array<int32_t, 3> grid{1, 1, 1};
  std::array<int32_t, 2> thread_group{1, 1};
};

// Runs the call on the GPU stream; the outputs in declaration order.
Result<std::vector<mlx::Array>> run_kernel(const mlx::MetalKernel& kernel, const KernelCall& call);

// Helpers of the wrappers: the element count of an array (1 for 0 dimensions), the array as a
// 1-D F32 array (a second handle when it already is one), the output type of a decode kernel
// (Bf16 and F16 as asked, else F32).
int64_t element_count(const mlx::Array& a);
Result<mlx::Array> flat_f32(const mlx::Array& a, int64_t n);
Result<mlx::Array> flat(const mlx::Array& a, int64_t n);
mlx::Dtype decode_kernel_dtype(mlx::Dtype wanted);
// The decode output converted to `wanted` when the kernel could not write it directly.
Result<mlx::Array> to_wanted_dtype(mlx::Array out, mlx::Dtype wanted);

}  // namespace tessel::kv_quant
