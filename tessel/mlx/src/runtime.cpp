/*
 * Holds the per-thread and process-wide state behind the runtime calls. A failing call reports its
 * text to the handler, which stores it for the calling thread; check_status then takes that text
 * and joins it to the operation's name. The handler is installed once per process, together with a
 * version comparison that only logs. Default streams are set per thread, and installing the
 * handler comes before that.
 */
#include "common/utf8.h"
#include "tessel/mlx/runtime.h"

#include <mutex>

#include "call.h"
#include "common/log.h"

namespace tessel::mlx {
namespace {

// The calling thread's last runtime message, written by the handler and taken by check_status.
thread_local std::optional<std::string> t_last_error;
// Set once this thread has its default stream for the device, so later calls return at once.
thread_local bool t_gpu_default = false;
thread_local bool t_cpu_default = false;


void error_handler(const char* message, void*) {
  t_last_error = message ? common::utf8_lossy(message) : std::string("<null error>");
}

std::optional<std::string> take_last_error() {
  std::optional<std::string> m = std::move(t_last_error);
  // A moved-from optional still holds a value, so without the reset the next failure could pick up
  // an empty message instead of none.
  t_last_error.reset();
  return m;
}

void install_once() {
  tcr::set_error_handler(error_handler, nullptr, nullptr);
  tcr::string version = tcr::string_new();
  if (tcr::version(&version) != 0 || tcr::string_data(version) == nullptr) {
    tcr::string_free(version);
    return;
  }
  // Copied out before the string is freed, because string_data points into it.
  std::string text = common::utf8_lossy(tcr::string_data(version));
  tcr::string_free(version);
  check_runtime_version(text);
}

// The flag turns true only after the stream has been set, so a failure at any step is tried again
// on the next call. The device and stream handles are released on the way.
bool ensure_default_stream(bool& flag, tcr::device_type type) {
  if (flag) return true;
  tcr::device dev = tcr::device_new_type(type, 0);
  if (!dev.ctx) return false;
  tcr::stream s = tcr::stream_new_device(dev);
  tcr::device_free(dev);
  if (!s.ctx) return false;
  if (tcr::set_default_stream(s) == 0) flag = true;
  tcr::stream_free(s);
  return flag;
}

}  // namespace

namespace detail {
std::optional<std::string> take_last_runtime_message() { return take_last_error(); }
}  // namespace detail

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

Result<void> check_status(int32_t code, std::string_view op) {
  if (code == 0) return {};
  std::optional<std::string> message = take_last_error();
  // With no stored text the status itself is reported: code 3 in pad gives "pad: mlx-c returned
  // non-zero status 3".
  std::string text = message ? std::move(*message) : "mlx-c returned non-zero status " + std::to_string(code);
  return common::fail(Error::mlx(std::string(op) + ": " + text));
}

void ensure_gpu_default_stream() {
  install_error_handler();
  ensure_default_stream(t_gpu_default, tcr::gpu);
}

void ensure_cpu_default_stream() {
  install_error_handler();
  ensure_default_stream(t_cpu_default, tcr::cpu);
}

void parallel_for(const char* op, Device device, int64_t n, int64_t min_chunk,
                  const std::function<void(int64_t, int64_t)>& fn) {
  // The callback has no captures so that it can pass as a plain function pointer; fn travels
  // through ctx by address and is not copied, so it must stay alive while ranges run. The const
  // removed here for void* is put back in the callback.
  tcr::host_parallel_for(
      op, device == Device::Gpu ? tcr::gpu : tcr::cpu, n, min_chunk,
      [](void* ctx, int64_t begin, int64_t end) {
        (*static_cast<const std::function<void(int64_t, int64_t)>*>(ctx))(begin, end);
      },
      const_cast<std::function<void(int64_t, int64_t)>*>(&fn));
}

const Array& null_sentinel() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction
  // at exit.
  static const Array* empty = new Array(Array::adopt(tcr::array_new().ctx));
  return *empty;
}

Result<ModeCStr> mode_to_cstr(std::string_view mode, std::string_view op) {
  static constexpr const char* kKnown[] = {"affine", "mxfp8", "mxfp4", "nvfp4", "array", "causal", "constant", ""};
  ModeCStr out;
  for (const char* known : kKnown) {
    if (mode == known) {
      out.borrowed_ = known;  // string literals live for the whole process
      return out;
    }
  }
  // The result is read as a C string, which would end at an embedded NUL; "ab\0c" is refused with
  // position 2.
  size_t nul = mode.find('\0');
  if (nul != std::string_view::npos)
    return common::fail(Error::mlx(std::string(op) + ": invalid mode string: nul byte found in provided data at position: " +
                                   std::to_string(nul)));
  out.owned_ = std::string(mode);
  return out;
}

std::string normalize_runtime_version(std::string_view version) {
  size_t cut = version.find_first_of("-+");
  std::string_view core = version.substr(0, cut);
  std::string out;
  int parts = 0;
  size_t start = 0;
  while (parts < 3) {
    size_t dot = core.find('.', start);
    if (parts) out += '.';
    out += core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Returns true when the versions differ. Both sides are compared without suffixes, so a local
// build tag on the loaded runtime raises no warning, but the log shows its full version.
bool check_runtime_version(std::string_view runtime_version) {
  if (normalize_runtime_version(runtime_version) == kBuildRuntimeVersion) return false;
  std::string build(kBuildRuntimeVersion), runtime(runtime_version);
  common::log(common::LogLevel::Warn, "tessel_mlx",
              "MLX build/runtime version skew: this binary was compiled against MLX " + build + " but loaded MLX " +
                  runtime +
                  ". The linked dylib resolves through a package-manager symlink, so an upgrade swaps it without a "
                  "rebuild. Expect ABI risk and possible large GPU-throughput differences (prefill). Rebuild against "
                  "the loaded version, or pin the package back to " + build + ".",
              {{"build_version", build}, {"runtime_version", runtime}});
  return true;
}

}  // namespace tessel::mlx
