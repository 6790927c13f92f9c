#pragma once
// Custom kernels: a kernel registered once by name with its source text, and the inputs and
// launch settings of one launch. The runtime resolves the name to the CPU implementation
// registered under it (register_kernel_implementation); a name it cannot build fails as a null
// handle.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::mlx {

class MetalKernelInvoke;

// A row-contiguous buffer as a kernel implementation receives it.
struct KernelBuffer {
  Dtype dtype = Dtype::U8;
  std::vector<int64_t> shape;
  void* data = nullptr;  // inputs are read-only
  int64_t size() const;  // elements
};

// One launch as an implementation receives it: inputs in input-name order, outputs in
// output-name order (filled with 0 when the launch set an init value), the template arguments,
// the grid and the thread group.
struct KernelLaunch {
  std::vector<KernelBuffer> inputs;
  std::vector<KernelBuffer> outputs;
  std::map<std::string, Dtype> template_dtypes;
  std::map<std::string, int32_t> template_ints;
  std::map<std::string, bool> template_bools;
  std::array<int32_t, 3> grid{1, 1, 1};
  std::array<int32_t, 3> thread_group{1, 1, 1};
  // The runtime's pool, as the launch's stream allows it (absent: the work runs inline).
  std::function<void(int64_t, int64_t, const std::function<void(int64_t, int64_t)>&)> pool;
  std::function<void(int64_t, int64_t, const std::function<void(int64_t, int64_t)>&)> independent_pool;
  // The threads the pool may use for this launch (the caller among them; 1 with no pool): a
  // kernel whose split does not change its results may cut its work to fit them.
  int threads = 1;

  // Runs fn(begin, end) over [0, n) in chunks of at least min_chunk items, spread over the
  // runtime's worker pool; fn must not throw and must not touch another chunk's outputs.
  void parallel_for(int64_t n, int64_t min_chunk, const std::function<void(int64_t, int64_t)>& fn) const {
    if (pool) pool(n, min_chunk, fn);
    else if (n > 0) fn(0, n);
  }

  // The same for items of long work that write only their own outputs, in pieces of `grain`
  // items: each thread reads a contiguous share of them in order and then helps with the
  // fullest share left, so a thread that starts late does not hold up the end.
  void parallel_for_independent(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) const {
    if (independent_pool) independent_pool(n, grain, fn);
    else parallel_for(n, grain, fn);
  }
};

// The CPU implementation behind a kernel name: the input and output names a kernel of that
// name must be created with, and the work of one launch. `run` reports a failure by throwing a
// std::exception, whose text becomes the launch's error.
struct KernelImplementation {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::function<void(const KernelLaunch&)> run;
  // The last input name stands for any number of inputs, none included.
  bool variadic_inputs = false;
};

// Registers (or replaces) what MetalKernel::create resolves `name` to; kernels created before
// keep the implementation they were built with.
void register_kernel_implementation(const std::string& name, KernelImplementation implementation);

class MetalKernel {
 public:
  // Registers a kernel (the system's `MetalKernel::new`); texts must not contain NUL bytes.
  static Result<MetalKernel> create(std::string_view name, std::string_view header, std::string_view source,
                                    const std::vector<std::string>& input_names,
                                    const std::vector<std::string>& output_names);

  // Runs one launch and consumes the invoke; the outputs come in output-name order.
  Result<std::vector<Array>> apply(MetalKernelInvoke invoke, Device device) const;

  ~MetalKernel();
  MetalKernel(MetalKernel&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  MetalKernel& operator=(MetalKernel&& other) noexcept;
  MetalKernel(const MetalKernel&) = delete;
  MetalKernel& operator=(const MetalKernel&) = delete;

  // Binding-internal: the runtime's kernel handle, owned by this kernel.
  void* raw() const { return handle_; }

 private:
  explicit MetalKernel(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The inputs and settings of one launch, configured in the order: inputs, output shapes,
// template arguments, grid, thread group, init value.
class MetalKernelInvoke {
 public:
  MetalKernelInvoke();  // never fails
  ~MetalKernelInvoke();
  MetalKernelInvoke(MetalKernelInvoke&& other) noexcept;
  MetalKernelInvoke& operator=(MetalKernelInvoke&& other) noexcept;
  MetalKernelInvoke(const MetalKernelInvoke&) = delete;
  MetalKernelInvoke& operator=(const MetalKernelInvoke&) = delete;

  // A second handle on the array, kept by the invoke.
  Result<void> add_input(const Array& input);
  Result<void> add_output_shape(const std::vector<int32_t>& shape, Dtype dtype);
  Result<void> set_template_dtype(std::string_view name, Dtype dtype);
  Result<void> set_template_int(std::string_view name, int32_t value);
  Result<void> set_grid(int32_t x, int32_t y, int32_t z);
  // The third extent is always 1.
  Result<void> set_thread_group(int32_t x, int32_t y);
  // Outputs are filled with 0.0 before the kernel runs.
  Result<void> set_init_value();

 private:
  friend class MetalKernel;
  void release();
  std::vector<Array> inputs_;
  void* config_ = nullptr;
};

// A process-wide slot for one kernel: the first get() builds it from fixed texts, concurrent
// first callers wait, and the kernel or the failure is kept for good (a failed build is never
// retried; every later get() reports the same failure without calling the runtime).
class MetalKernelSlot {
 public:
  MetalKernelSlot(std::string name, std::string header, std::string source, std::vector<std::string> input_names,
                  std::vector<std::string> output_names);
  Result<const MetalKernel*> get();

 private:
  std::string name_, header_, source_;
  std::vector<std::string> input_names_, output_names_;
  std::once_flag once_;
  std::optional<MetalKernel> kernel_;
  std::string failure_;  // the failed build's error text
};

}  // namespace tessel::mlx
