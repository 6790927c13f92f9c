/*
 * Prepares and runs the codecs' Metal kernels. Host constants are written into shader source as
 * text, CodecKernel builds its kernel when asked for it, and run_kernel turns a KernelCall into
 * one GPU invocation. The remaining helpers shape arrays around such a call: they flatten and
 * convert inputs, choose a type the kernel can write, and cast the result if the caller wanted
 * another.
 */
#include "tessel/kv-quant/codec_kernel.h"

#include <cstdio>
#include <cstring>

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

// Writing the bit pattern keeps the value exact, with no decimal rounding, and also covers
// infinities and NaN: 1.0f becomes as_type<float>(0x3F800000u).
std::string float_bits_literal(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  char text[40];
  std::snprintf(text, sizeof text, "as_type<float>(0x%08Xu)", bits);
  return text;
}

std::string float_table_text(const char* name, std::span<const float> values) {
  std::string out = "constant float " + std::string(name) + "[" + std::to_string(values.size()) + "] = {\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "    " + float_bits_literal(values[i]);
    out += i + 1 < values.size() ? ",\n" : "\n";
  }
  return out + "};\n";
}

CodecKernel::CodecKernel(const char* short_name, std::string name, std::string header, std::string body,
                         std::vector<std::string> input_names, std::vector<std::string> output_names,
                         std::optional<mlx::KernelImplementation> implementation)
    : short_name_(short_name),
      implementation_(std::move(implementation)),
      name_(name),
      slot_(std::move(name), std::move(header), std::move(body), std::move(input_names), std::move(output_names)) {}

Result<const mlx::MetalKernel*> CodecKernel::get() {
  // Registering again on later calls is harmless: a built kernel keeps what it was built with.
  if (implementation_) {
    // Must come before slot_.get(), since a kernel keeps the implementation it was built with.
    mlx::register_kernel_implementation(name_, std::move(*implementation_));
    // Moving from an optional leaves it engaged, so without this reset the next call would
    // register a moved-from implementation.
    implementation_.reset();
  }
  auto kernel = slot_.get();
  if (kernel.ok()) return kernel;
  return common::fail(Error::mlx(std::string(short_name_) + " kernel init: " + std::string(kernel.error().text())));
}

// The first step that fails returns its error, and the kernel is then not run.
Result<std::vector<Array>> run_kernel(const mlx::MetalKernel& kernel, const KernelCall& call) {
  mlx::MetalKernelInvoke invoke;
  for (const Array* input : call.inputs) TRY_VOID(invoke.add_input(*input));
  for (const auto& [shape, dtype] : call.outputs) TRY_VOID(invoke.add_output_shape(shape, dtype));
  if (call.template_type) TRY_VOID(invoke.set_template_dtype(call.template_type->first, call.template_type->second));
  TRY_VOID(invoke.set_grid(call.grid[0], call.grid[1], call.grid[2]));
  TRY_VOID(invoke.set_thread_group(call.thread_group[0], call.thread_group[1]));
  if (call.zero_outputs) TRY_VOID(invoke.set_init_value());
  return kernel.apply(std::move(invoke), Device::Gpu);
}

// A rank-0 array counts as 1 and a zero dimension gives 0; the product is 64-bit, so large shapes
// don't wrap at 32 bits.
int64_t element_count(const Array& a) {
  int64_t n = 1;
  for (int32_t d : a.shape()) n *= d;
  return n;
}

// n must equal the array's element count and fit in an int32; it is ignored when the array is
// already one-dimensional.
Result<Array> flat(const Array& a, int64_t n) {
  if (a.ndim() == 1) return a.try_clone();
  return a.reshape({static_cast<int32_t>(n)}, Device::Gpu);
}

Result<Array> flat_f32(const Array& a, int64_t n) {
  Array f = TRY(flat(a, n));
  if (f.dtype() == Dtype::F32) return f;
  return f.astype(Dtype::F32, Device::Gpu);
}

// Pairs with to_wanted_dtype: any type other than bf16 and f16 is decoded as f32 and cast
// afterwards.
Dtype decode_kernel_dtype(Dtype wanted) {
  return wanted == Dtype::Bf16 || wanted == Dtype::F16 ? wanted : Dtype::F32;
}

Result<Array> to_wanted_dtype(Array out, Dtype wanted) {
  // Returns the array untouched without checking its type, relying on the kernel having written
  // what decode_kernel_dtype chose.
  if (wanted == Dtype::Bf16 || wanted == Dtype::F16 || wanted == Dtype::F32) return out;
  return out.astype(wanted, Device::Gpu);
}

}  // namespace tessel::kv_quant
