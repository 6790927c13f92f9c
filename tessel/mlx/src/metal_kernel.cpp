/*
 * Connects custom kernels to the runtime from two sides. register_kernel_implementation installs a
 * CPU body under a name and translates each raw launch into this library's types before running
 * it. On the calling side, a MetalKernel is built from source text, directly or once through a
 * MetalKernelSlot, and a MetalKernelInvoke collects inputs, output shapes, template arguments and
 * grid. MetalKernel::apply then consumes that invoke and returns the output arrays. Handles and
 * configs have a single owner, which frees them on destruction or passes them on by move.
 */
#include "tessel/mlx/metal_kernel.h"

#include <algorithm>
#include <utility>

#include "call.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/cpu-runtime/tcr-kernel.h"

namespace tessel::mlx {
namespace {

// Texts reach the runtime as C strings, which end at the first NUL: "ab\0cd" would silently arrive
// as "ab". Callers reject such text instead.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

tcr::fast_metal_kernel_config config_of(void* p) { return tcr::fast_metal_kernel_config{p}; }

// Maps a config call's status to a Result with the caller's fixed text. The runtime's stored
// message is taken and dropped, so it can't turn up in a later, unrelated error.
Result<void> configured(int status, const char* failure_text) {
  if (status == 0) return {};
  detail::take_last_runtime_message();  // these failures carry a fixed text
  return common::fail(Error::mlx(failure_text));
}

// The buffer lists of this thread's last launch, kept with their shapes' storage for the next
// one: a launch over a paged store's pages takes thousands of inputs, and a shape allocated and
// freed for each cost the heap a consolidation of them all at its next large allocation. A
// launch made from inside another finds the lists taken and makes its own.
thread_local std::vector<KernelBuffer> t_spare_inputs, t_spare_outputs;

// Appends `from` to `to` as buffers, each taking a spare buffer's shape storage where one is left.
void add_buffers(const std::vector<tcr::KernelTensor>& from, std::vector<KernelBuffer>& to,
                 std::vector<KernelBuffer>& spare) {
  to.reserve(from.size());
  for (const tcr::KernelTensor& t : from) {
    if (spare.empty()) {
      to.push_back(KernelBuffer{dtype_from_runtime_code(t.dtype), t.shape, t.data});
      continue;
    }
    to.push_back(std::move(spare.back()));
    spare.pop_back();
    KernelBuffer& b = to.back();
    b.dtype = dtype_from_runtime_code(t.dtype);
    // assign writes into the capacity the vector already has and allocates only when the new shape
    // has more dimensions than fit. Assigning a fresh vector by move would discard that storage.
    b.shape.assign(t.shape.begin(), t.shape.end());
    b.data = t.data;
  }
}

// Fills a launch's buffer lists from this thread's spare ones and gives them back, with the
// launch's buffers, when it goes (before the launch does).
class ReusedBuffers {
 public:
  ReusedBuffers(const tcr::KernelLaunch& raw, KernelLaunch& launch) : launch_(launch) {
    // Swapping with the empty members leaves the thread's lists empty during the launch, so a
    // nested launch can't take buffers from this one.
    inputs_.swap(t_spare_inputs);
    outputs_.swap(t_spare_outputs);
    add_buffers(raw.inputs, launch.inputs, inputs_);
    add_buffers(raw.outputs, launch.outputs, outputs_);
  }
  ~ReusedBuffers() {
    // Joins the launch's buffers to the spares that were not needed, so the pool doesn't shrink
    // after a small launch. The returned buffers still hold old data pointers, which add_buffers
    // overwrites before reuse.
    for (KernelBuffer& b : launch_.inputs) inputs_.push_back(std::move(b));
    for (KernelBuffer& b : launch_.outputs) outputs_.push_back(std::move(b));
    // Whatever a nested launch left in the thread's lists moves into the members here and is freed
    // with them.
    t_spare_inputs.swap(inputs_);
    t_spare_outputs.swap(outputs_);
  }
  ReusedBuffers(const ReusedBuffers&) = delete;
  ReusedBuffers& operator=(const ReusedBuffers&) = delete;

 private:
  // A reference, so the launch must be declared before this object, which makes it the later one
  // to be destroyed.
  KernelLaunch& launch_;
  std::vector<KernelBuffer> inputs_, outputs_;
};

}  // namespace

// Element count, not bytes: shape {2, 3, 4} gives 24, an empty shape gives 1 for a scalar, and a
// zero dimension gives 0.
int64_t KernelBuffer::size() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

void register_kernel_implementation(const std::string& name, KernelImplementation implementation) {
  tcr::CpuKernel kernel;
  kernel.input_names = std::move(implementation.input_names);
  kernel.output_names = std::move(implementation.output_names);
  kernel.variadic_inputs = implementation.variadic_inputs;
  // The implementation's function is moved into the closure, so it lives as long as the registered
  // kernel does.
  kernel.run = [run = std::move(implementation.run)](const tcr::KernelLaunch& raw) {
    KernelLaunch launch;
    // Must stay a named local: a temporary would be destroyed at the semicolon and take the
    // buffers back before run sees them.
    const ReusedBuffers buffers(raw, launch);
    // Dtypes arrive as runtime codes and are converted one by one, while the integer and boolean
    // arguments are copied as they are.
    for (const auto& [key, code] : raw.template_dtypes) {
      launch.template_dtypes.emplace(key, dtype_from_runtime_code(code));
    }
    launch.template_ints.insert(raw.template_ints.begin(), raw.template_ints.end());
    launch.template_bools = raw.template_bools;
    launch.grid = raw.grid;
    launch.thread_group = raw.thread_group;
    launch.pool = raw.parallel_for;
    launch.independent_pool = raw.parallel_for_independent;
    // Implementations can divide work by this count, since it is at least 1 even if the runtime
    // reports 0.
    launch.threads = std::max(1, raw.threads);
    run(launch);
  };
  tcr::register_cpu_kernel(name, std::move(kernel));
}

namespace detail {

// A runtime string vector of the texts, owned by the caller.
Result<tcr::vector_string> strings_to_vec_string(const std::vector<std::string>& texts) {
  tcr::vector_string v = tcr::vector_string_new();
  for (const std::string& t : texts) {
    if (has_nul(t)) {
      // Ownership passes to the caller only on success, so each failure path frees the partly
      // filled vector first.
      tcr::vector_string_free(v);
      return common::fail(Error::mlx("strings_to_vec_string: string '" + t + "' contains a NUL byte"));
    }
    std::string c(t);
    if (tcr::vector_string_append_value(v, c.c_str()) != 0) {
      tcr::vector_string_free(v);
      return common::fail(Error::mlx("strings_to_vec_string: append_value failed for '" + t + "'"));
    }
  }
  return v;
}

}  // namespace detail

Result<MetalKernel> MetalKernel::create(std::string_view name, std::string_view header, std::string_view source,
                                        const std::vector<std::string>& input_names,
                                        const std::vector<std::string>& output_names) {
  install_error_handler();
  if (has_nul(name)) return common::fail(Error::mlx("MetalKernel::new: name '" + std::string(name) + "' contains NUL"));
  if (has_nul(header)) return common::fail(Error::mlx("MetalKernel::new: header contains NUL"));
  if (has_nul(source)) return common::fail(Error::mlx("MetalKernel::new: source contains NUL"));
  // Owned copies give the views a terminating NUL and must stay alive until the runtime call below
  // returns.
  std::string name_c(name), header_c(header), source_c(source);
  tcr::vector_string ins = TRY(detail::strings_to_vec_string(input_names));
  // Not wrapped in TRY like the line above, because an early return here would leak ins.
  auto outs_result = detail::strings_to_vec_string(output_names);
  if (!outs_result.ok()) {
    tcr::vector_string_free(ins);
    return common::fail(std::move(outs_result).error());
  }
  tcr::vector_string outs = outs_result.value();
  tcr::fast_metal_kernel handle = tcr::fast_metal_kernel_new(name_c.c_str(), ins, outs, source_c.c_str(),
                                                             header_c.c_str(), true, false);
  // Both name vectors are freed before the handle is tested, so success and failure need no
  // separate cleanup.
  tcr::vector_string_free(ins);
  tcr::vector_string_free(outs);
  if (!handle.ctx) {
    // A null handle carries no status, so the cause is taken from the runtime's last message, with
    // a placeholder when there is none.
    std::optional<std::string> message = detail::take_last_runtime_message();
    return common::fail(Error::mlx("MetalKernel::new '" + name_c + "': kernel registration returned null handle: " +
                                   (message ? *message : std::string("<no mlx error>"))));
  }
  COMMON_LOG(common::LogLevel::Debug, "tessel_mlx::metal_kernel", "MetalKernel registered", {{"name", name_c}});
  return MetalKernel(handle.ctx);
}

MetalKernel::~MetalKernel() {
  if (handle_ != nullptr) tcr::fast_metal_kernel_free(tcr::fast_metal_kernel{handle_});
}

MetalKernel& MetalKernel::operator=(MetalKernel&& other) noexcept {
  // Without this test, self-assignment would free the handle and then store the same dangling
  // pointer again.
  if (this != &other) {
    if (handle_ != nullptr) tcr::fast_metal_kernel_free(tcr::fast_metal_kernel{handle_});
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Takes the invoke by value, so its inputs and config serve one launch. The kernel itself is
// unchanged and can be applied again with a new invoke.
Result<std::vector<Array>> MetalKernel::apply(MetalKernelInvoke invoke, Device device) const {
  install_error_handler();
  std::vector<tcr::array> handles;
  // These are borrowed handles; invoke.inputs_ still owns them, which is why release waits until
  // after the launch call.
  for (const Array& a : invoke.inputs_) handles.push_back(detail::handle(a));
  tcr::vector_array in = tcr::vector_array_new_data(handles.data(), handles.size());
  tcr::vector_array out = tcr::vector_array_new();
  tcr::stream s = detail::new_stream(device);
  int status = tcr::fast_metal_kernel_apply(&out, tcr::fast_metal_kernel{handle_}, in, config_of(invoke.config_), s);
  // The stream, the input vector and the invoke are dropped whatever the status, leaving only out
  // to free on the failure path.
  tcr::stream_free(s);
  tcr::vector_array_free(in);
  invoke.release();
  auto checked = check_status(status, "MetalKernel::apply");
  if (!checked.ok()) {
    tcr::vector_array_free(out);
    return common::fail(std::move(checked).error());
  }
  return detail::take_all(out, [](size_t i) {
    return Error::mlx("MetalKernel::apply: failed to extract output array at index " + std::to_string(i));
  });
}

MetalKernelInvoke::MetalKernelInvoke() {
  install_error_handler();
  config_ = tcr::fast_metal_kernel_config_new().ctx;
}

MetalKernelInvoke::~MetalKernelInvoke() { release(); }

// Nulling the source's config leaves one owner; otherwise both destructors would free it.
MetalKernelInvoke::MetalKernelInvoke(MetalKernelInvoke&& other) noexcept
    : inputs_(std::move(other.inputs_)), config_(other.config_) {
  other.config_ = nullptr;
}

MetalKernelInvoke& MetalKernelInvoke::operator=(MetalKernelInvoke&& other) noexcept {
  if (this != &other) {
    // Frees the config already held, which would leak once the pointer is overwritten.
    release();
    inputs_ = std::move(other.inputs_);
    config_ = other.config_;
    other.config_ = nullptr;
  }
  return *this;
}

// Can be called repeatedly: the pointer is nulled after freeing, so the destructor finds nothing
// left to free after apply has released the invoke.
void MetalKernelInvoke::release() {
  if (config_) tcr::fast_metal_kernel_config_free(config_of(config_));
  config_ = nullptr;
  inputs_.clear();
}

// Stores a second handle to the input rather than the caller's own, so the caller may drop its
// Array before apply. On failure the new handle is freed and the input list stays as it was.
Result<void> MetalKernelInvoke::add_input(const Array& input) {
  tcr::array h = tcr::array_new();
  int status = tcr::array_set(&h, detail::handle(input));
  auto checked = check_status(status, "Array::try_clone");
  if (!checked.ok()) {
    tcr::array_free(h);
    return checked;
  }
  inputs_.push_back(Array::adopt(h.ctx));
  return {};
}

Result<void> MetalKernelInvoke::add_output_shape(const std::vector<int32_t>& shape, Dtype dtype) {
  // The runtime takes a pointer to int, so the dimensions are converted into a local vector that
  // lasts for the call.
  std::vector<int> dims(shape.begin(), shape.end());
  return configured(tcr::fast_metal_kernel_config_add_output_arg(config_of(config_), dims.data(), dims.size(),
                                                                 dtype_runtime_code(dtype)),
                    "MetalKernelInvoke::add_output_shape: mlx returned non-zero");
}

Result<void> MetalKernelInvoke::set_template_dtype(std::string_view name, Dtype dtype) {
  if (has_nul(name))
    return common::fail(
        Error::mlx("MetalKernelInvoke::set_template_dtype: name '" + std::string(name) + "' contains NUL"));
  std::string c(name);
  return configured(
      tcr::fast_metal_kernel_config_add_template_arg_dtype(config_of(config_), c.c_str(), dtype_runtime_code(dtype)),
      "MetalKernelInvoke::set_template_dtype: mlx returned non-zero");
}

Result<void> MetalKernelInvoke::set_template_int(std::string_view name, int32_t value) {
  if (has_nul(name))
    return common::fail(Error::mlx("MetalKernelInvoke::set_template_int: name '" + std::string(name) + "' contains NUL"));
  std::string c(name);
  return configured(tcr::fast_metal_kernel_config_add_template_arg_int(config_of(config_), c.c_str(), value),
                    "MetalKernelInvoke::set_template_int: mlx returned non-zero");
}

Result<void> MetalKernelInvoke::set_grid(int32_t x, int32_t y, int32_t z) {
  return configured(tcr::fast_metal_kernel_config_set_grid(config_of(config_), x, y, z),
                    "MetalKernelInvoke::set_grid: mlx returned non-zero");
}

// Only x and y can be chosen; the third dimension is fixed at 1.
Result<void> MetalKernelInvoke::set_thread_group(int32_t x, int32_t y) {
  return configured(tcr::fast_metal_kernel_config_set_thread_group(config_of(config_), x, y, 1),
                    "MetalKernelInvoke::set_thread_group: mlx returned non-zero");
}

// The value is fixed at 0.0f, and the config is changed only when this is called.
Result<void> MetalKernelInvoke::set_init_value() {
  return configured(tcr::fast_metal_kernel_config_set_init_value(config_of(config_), 0.0f),
                    "MetalKernelInvoke::set_init_value: mlx returned non-zero");
}

MetalKernelSlot::MetalKernelSlot(std::string name, std::string header, std::string source,
                                 std::vector<std::string> input_names, std::vector<std::string> output_names)
    : name_(std::move(name)),
      header_(std::move(header)),
      source_(std::move(source)),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)) {}

// Builds the kernel on the first call, and concurrent callers wait for that attempt. The returned
// pointer refers into the slot, so it is valid only while the slot lives.
Result<const MetalKernel*> MetalKernelSlot::get() {
  std::call_once(once_, [&] {
    auto built = MetalKernel::create(name_, header_, source_, input_names_, output_names_);
    // A failed build still completes the call_once, so it isn't retried: later calls return the
    // saved text as a new error.
    if (built.ok()) kernel_.emplace(std::move(built).value());
    else failure_ = std::string(built.error().text());
  });
  if (kernel_) return &*kernel_;
  return common::fail(Error::mlx(failure_));
}

}  // namespace tessel::mlx
