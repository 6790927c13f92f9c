// Custom kernels over the registry of CPU implementations (see tcr-kernel.h).

#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "tcr-api-internal.h"
#include "tessel/cpu-runtime/tcr-kernel.h"

namespace tessel::tcr {

using namespace detail;

namespace {

struct StringVector {
  std::vector<std::string> items;
};
StringVector* strings_of(vector_string v) { return static_cast<StringVector*>(v.ctx); }

struct KernelImpl {
  std::string name;
  const char* profile_name;  // the name, kept for the life of the process
  CpuKernel cpu;
};

struct OutputArg {
  Shape shape;
  DT dtype;
};

struct ConfigImpl {
  std::vector<OutputArg> outputs;
  std::map<std::string, int> template_dtypes, template_ints;
  std::map<std::string, bool> template_bools;
  std::array<int, 3> grid{1, 1, 1}, thread_group{1, 1, 1};
  std::optional<float> init_value;
};
ConfigImpl* config_of(fast_metal_kernel_config c) { return static_cast<ConfigImpl*>(c.ctx); }

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CpuKernel>& registry() {
  static auto* r = new std::map<std::string, CpuKernel>();
  return *r;
}

// Profile entries keep their name's pointer, so each kernel name is stored once and never freed.
const char* interned(const std::string& name) {
  static auto* names = new std::set<std::string>();
  std::lock_guard lock(registry_mutex());
  return names->insert(name).first->c_str();
}

// The tensor lists of this thread's last launch, kept with their shapes' storage for the next
// one. A launch over a paged store's pages takes thousands of inputs: a shape allocated and
// freed for each left the heap consolidating thousands of small blocks at the next large
// allocation, which cost a paged decode step milliseconds. A launch made from inside another
// finds the lists taken and makes its own.
struct LaunchLists {
  std::vector<KernelTensor> inputs, outputs;
};
thread_local LaunchLists t_spare_lists;

// Fills a launch's tensor lists from this thread's spare ones and gives them back, with the
// launch's tensors, when it goes (before the launch does).
class ReusedLists {
 public:
  explicit ReusedLists(KernelLaunch& launch) : launch_(launch) {
    spare_inputs_.swap(t_spare_lists.inputs);
    spare_outputs_.swap(t_spare_lists.outputs);
  }
  ~ReusedLists() {
    for (KernelTensor& t : launch_.inputs) spare_inputs_.push_back(std::move(t));
    for (KernelTensor& t : launch_.outputs) spare_outputs_.push_back(std::move(t));
    t_spare_lists.inputs.swap(spare_inputs_);
    t_spare_lists.outputs.swap(spare_outputs_);
  }
  ReusedLists(const ReusedLists&) = delete;
  ReusedLists& operator=(const ReusedLists&) = delete;

  // Appends a tensor to the launch's inputs (else its outputs), in a spare tensor's shape
  // storage where one is left.
  void add(bool input, int dtype, const int64_t* shape, size_t rank, void* data) {
    std::vector<KernelTensor>& spare = input ? spare_inputs_ : spare_outputs_;
    std::vector<KernelTensor>& list = input ? launch_.inputs : launch_.outputs;
    if (spare.empty()) {
      list.push_back({dtype, std::vector<int64_t>(shape, shape + rank), data});
    } else {
      list.push_back(std::move(spare.back()));
      spare.pop_back();
      KernelTensor& t = list.back();
      t.dtype = dtype;
      t.shape.assign(shape, shape + rank);
      t.data = data;
    }
  }

 private:
  KernelLaunch& launch_;
  std::vector<KernelTensor> spare_inputs_, spare_outputs_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + "]";
}

}  // namespace

int64_t KernelTensor::size() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

void register_cpu_kernel(const std::string& name, CpuKernel kernel) {
  std::lock_guard lock(registry_mutex());
  registry()[name] = std::move(kernel);
}

vector_string vector_string_new() { return vector_string{new StringVector()}; }

int vector_string_append_value(vector_string v, const char* value) {
  if (!v.ctx || !value) {
    report_error("[vector_string] append to an empty vector or of a null string");
    return 1;
  }
  strings_of(v)->items.emplace_back(value);
  return 0;
}

size_t vector_string_size(vector_string v) { return v.ctx ? strings_of(v)->items.size() : 0; }

int vector_string_free(vector_string v) {
  delete strings_of(v);
  return 0;
}

fast_metal_kernel fast_metal_kernel_new(const char* name, vector_string input_names, vector_string output_names,
                                        const char* /*source*/, const char* /*header*/, bool /*ensure_row_contiguous*/,
                                        bool /*atomic_outputs*/) {
  std::string n = name ? name : "";
  CpuKernel cpu;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(n);
    if (it == registry().end()) {
      report_error("[metal_kernel] No CPU implementation is registered for kernel '" + n + "'.");
      return fast_metal_kernel{nullptr};
    }
    cpu = it->second;
  }
  std::vector<std::string> ins = input_names.ctx ? strings_of(input_names)->items : std::vector<std::string>{};
  std::vector<std::string> outs = output_names.ctx ? strings_of(output_names)->items : std::vector<std::string>{};
  if (ins != cpu.input_names || outs != cpu.output_names) {
    report_error("[metal_kernel] Kernel '" + n + "' takes inputs " + joined(cpu.input_names) + " and outputs " +
                 joined(cpu.output_names) + " but was registered with inputs " + joined(ins) + " and outputs " +
                 joined(outs) + ".");
    return fast_metal_kernel{nullptr};
  }
  return fast_metal_kernel{new KernelImpl{n, interned(n), std::move(cpu)}};
}

void fast_metal_kernel_free(fast_metal_kernel k) { delete static_cast<KernelImpl*>(k.ctx); }

fast_metal_kernel_config fast_metal_kernel_config_new() { return fast_metal_kernel_config{new ConfigImpl()}; }

void fast_metal_kernel_config_free(fast_metal_kernel_config c) { delete config_of(c); }

int fast_metal_kernel_config_add_output_arg(fast_metal_kernel_config c, const int* shape, size_t size, int dtype) {
  return guarded("metal_kernel", [&] {
    if (!c.ctx) fail("[metal_kernel] empty configuration");
    if (!dt_valid(dtype)) fail("[metal_kernel] unknown dtype code " + std::to_string(dtype));
    Shape s(shape, shape + size);
    for (int64_t d : s)
      if (d < 0) fail("[metal_kernel] negative output size " + std::to_string(d));
    config_of(c)->outputs.push_back({std::move(s), static_cast<DT>(dtype)});
  });
}

int fast_metal_kernel_config_set_grid(fast_metal_kernel_config c, int x, int y, int z) {
  if (!c.ctx) return 1;
  config_of(c)->grid = {x, y, z};
  return 0;
}

int fast_metal_kernel_config_set_thread_group(fast_metal_kernel_config c, int x, int y, int z) {
  if (!c.ctx) return 1;
  config_of(c)->thread_group = {x, y, z};
  return 0;
}

int fast_metal_kernel_config_set_init_value(fast_metal_kernel_config c, float value) {
  if (!c.ctx) return 1;
  config_of(c)->init_value = value;
  return 0;
}

int fast_metal_kernel_config_add_template_arg_dtype(fast_metal_kernel_config c, const char* name, int dtype) {
  if (!c.ctx || !name || !dt_valid(dtype)) return 1;
  config_of(c)->template_dtypes[name] = dtype;
  return 0;
}

int fast_metal_kernel_config_add_template_arg_int(fast_metal_kernel_config c, const char* name, int value) {
  if (!c.ctx || !name) return 1;
  config_of(c)->template_ints[name] = value;
  return 0;
}

int fast_metal_kernel_config_add_template_arg_bool(fast_metal_kernel_config c, const char* name, bool value) {
  if (!c.ctx || !name) return 1;
  config_of(c)->template_bools[name] = value;
  return 0;
}

int fast_metal_kernel_apply(vector_array* outputs, fast_metal_kernel k, vector_array inputs,
                            fast_metal_kernel_config c, stream s) {
  return guarded("metal_kernel", s, [&] {
    if (!k.ctx) fail("[metal_kernel] empty kernel handle");
    if (!c.ctx) fail("[metal_kernel] empty configuration");
    if (!outputs || !outputs->ctx) fail("[metal_kernel] empty output vector");
    auto* kernel = static_cast<KernelImpl*>(k.ctx);
    const ConfigImpl& cfg = *config_of(c);
    size_t n_in = vector_array_size(inputs);
    const size_t named = kernel->cpu.input_names.size();
    if (kernel->cpu.variadic_inputs ? n_in + 1 < named : n_in != named)
      fail("[metal_kernel] Kernel '" + kernel->name + "' expects " + (kernel->cpu.variadic_inputs ? "at least " : "") +
           std::to_string(kernel->cpu.variadic_inputs && named > 0 ? named - 1 : named) + " inputs but got " +
           std::to_string(n_in) + ".");
    if (cfg.outputs.size() != kernel->cpu.output_names.size())
      fail("[metal_kernel] Kernel '" + kernel->name + "' has " + std::to_string(kernel->cpu.output_names.size()) +
           " outputs but the launch describes " + std::to_string(cfg.outputs.size()) + ".");
    KernelLaunch launch;
    ReusedLists lists(launch);
    // The inputs vector holds every input node, and with it the buffer of each row-contiguous
    // one, for the whole launch; only the contiguous copies of the others are kept here. A
    // launch may take thousands of inputs (the pages of a paged store), so each costs little.
    std::vector<Tensor> copies, out_tensors;
    launch.inputs.reserve(n_in);
    for (size_t i = 0; i < n_in; ++i) {
      Node* n = vector_item(inputs, i);
      if (!n) fail("[metal_kernel] received an empty array handle.");
      // A row-contiguous value is read in place (the node keeps it alive): a copy of the tensor
      // would cost a reference count's round trip on each of the thousands of page buffers a
      // launch can take.
      Tensor strided;
      {
        std::lock_guard lock(n->mu);
        const Tensor& t = node_value_locked(n);
        if (t.row_contiguous()) {
          lists.add(true, static_cast<int>(t.dtype), t.shape.data(), t.shape.size(), t.bytes());
          continue;
        }
        strided = t;
      }
      const Tensor& t = copies.emplace_back(contiguous_copy(strided));
      lists.add(true, static_cast<int>(t.dtype), t.shape.data(), t.shape.size(), t.bytes());
    }
    for (const OutputArg& o : cfg.outputs) {
      // As on a GPU, an output is filled only when the launch set an init value; an
      // implementation writes every element of the others. A fresh zeroed buffer would be
      // mapped pages that fault on the kernel's first write at every launch.
      Tensor t = cfg.init_value ? zeros_tensor(o.dtype, o.shape) : new_tensor(o.dtype, o.shape);
      if (cfg.init_value && *cfg.init_value != 0.0f) {
        float v = *cfg.init_value;
        for (int64_t i = 0; i < t.size(); ++i) convert(DT::F32, &v, 0, o.dtype, t.bytes() + i * int64_t(t.itemsize()), 1);
      }
      lists.add(false, static_cast<int>(o.dtype), o.shape.data(), o.shape.size(), t.bytes());
      out_tensors.push_back(std::move(t));
    }
    launch.template_dtypes = cfg.template_dtypes;
    launch.template_ints = cfg.template_ints;
    launch.template_bools = cfg.template_bools;
    launch.grid = cfg.grid;
    launch.thread_group = cfg.thread_group;
    launch.parallel_for = [](int64_t n, int64_t min_chunk, const std::function<void(int64_t, int64_t)>& fn) {
      parallel_for(n, min_chunk, fn);
    };
    launch.parallel_for_independent = [](int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
      parallel_for_independent(n, grain, fn);
    };
    launch.threads = current_thread_budget();
    {
      // Each kernel shows in the profile under its own name, apart from the launch's set-up.
      OpTimer timer(kernel->profile_name);
      kernel->cpu.run(launch);
    }
    for (Tensor& t : out_tensors) {
      array h = array_new();
      set_result(&h, std::move(t));
      int status = vector_array_append_value(*outputs, h);
      array_free(h);
      if (status != 0) fail("[metal_kernel] cannot store an output");
    }
  });
}

}  // namespace tessel::tcr
