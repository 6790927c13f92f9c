#pragma once
// Custom kernels. The system ships its GPU kernels as source text registered by name; here a
// kernel name resolves to a CPU implementation registered under the same name, which receives
// the same inputs, output shapes, template arguments, grid and thread-group values and writes
// the outputs. Registering a name with no implementation fails like a failed kernel build: a
// null handle, with the message given to the error handler.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr {

struct vector_string { void* ctx; };
struct fast_metal_kernel { void* ctx; };
struct fast_metal_kernel_config { void* ctx; };

// ---- vectors of strings (each element copied)
vector_string vector_string_new();
int vector_string_append_value(vector_string v, const char* value);
size_t vector_string_size(vector_string v);
int vector_string_free(vector_string v);

// ---- kernels
// Null handle when no CPU implementation is registered under name, or when the input or output
// names differ from the implementation's.
fast_metal_kernel fast_metal_kernel_new(const char* name, vector_string input_names, vector_string output_names,
                                        const char* source, const char* header, bool ensure_row_contiguous,
                                        bool atomic_outputs);
void fast_metal_kernel_free(fast_metal_kernel k);

fast_metal_kernel_config fast_metal_kernel_config_new();
void fast_metal_kernel_config_free(fast_metal_kernel_config c);
int fast_metal_kernel_config_add_output_arg(fast_metal_kernel_config c, const int* shape, size_t size, int dtype);
int fast_metal_kernel_config_set_grid(fast_metal_kernel_config c, int x, int y, int z);
int fast_metal_kernel_config_set_thread_group(fast_metal_kernel_config c, int x, int y, int z);
int fast_metal_kernel_config_set_init_value(fast_metal_kernel_config c, float value);
int fast_metal_kernel_config_add_template_arg_dtype(fast_metal_kernel_config c, const char* name, int dtype);
int fast_metal_kernel_config_add_template_arg_int(fast_metal_kernel_config c, const char* name, int value);
int fast_metal_kernel_config_add_template_arg_bool(fast_metal_kernel_config c, const char* name, bool value);
// Runs the kernel on the inputs (in input-name order) and fills *outputs with one new array per
// output argument, in order.
int fast_metal_kernel_apply(vector_array* outputs, fast_metal_kernel k, vector_array inputs,
                            fast_metal_kernel_config c, stream s);

// ---- the CPU implementations behind kernel names
// A row-contiguous tensor handed to an implementation.
struct KernelTensor {
  int dtype = 0;  // a dtype code
  std::vector<int64_t> shape;
  void* data = nullptr;  // inputs are read-only
  int64_t size() const;
};

struct KernelLaunch {
  std::vector<KernelTensor> inputs;
  std::vector<KernelTensor> outputs;  // filled with the init value when the launch set one; else unset
  std::map<std::string, int> template_dtypes;
  std::map<std::string, int> template_ints;
  std::map<std::string, bool> template_bools;
  std::array<int, 3> grid{1, 1, 1};
  std::array<int, 3> thread_group{1, 1, 1};
  // Runs fn(begin, end) over [0, n) on the runtime's worker pool, in chunks of at least
  // min_chunk items, within the thread budget of the launch's stream.
  std::function<void(int64_t n, int64_t min_chunk, const std::function<void(int64_t, int64_t)>& fn)> parallel_for;
  // The same for items that write only their own outputs, in pieces of `grain` items: each
  // thread reads one contiguous share front to back and, done with it, takes the back half of
  // the fullest one left, so the threads finish together even when one starts late.
  std::function<void(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn)>
      parallel_for_independent;
  // The threads the launch's stream lets its work spread over (the caller among them): a
  // kernel whose split does not change its results may cut its work to fit them.
  int threads = 1;
};

struct CpuKernel {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // The last input name stands for any number of inputs, none included (a list of buffers such
  // as the pages of a paged store, whose count changes from launch to launch).
  bool variadic_inputs = false;
  // Throws std::exception (its text becomes the runtime's message) on failure; spreads its work
  // over the runtime's pool only through the launch's parallel_for.
  std::function<void(const KernelLaunch&)> run;
};

// Registers (or replaces) the implementation of a kernel name; kernels already built keep the
// implementation they were built with.
void register_cpu_kernel(const std::string& name, CpuKernel kernel);

}  // namespace tessel::tcr
