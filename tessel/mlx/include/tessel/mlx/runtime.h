#pragma once
// The call protocol around the runtime: one-time error-handler installation with its version
// check, status checking with the calling thread's last runtime message, per-thread default
// streams, the shared empty array and mode strings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::mlx {

// The runtime version this binding is written against.
inline constexpr std::string_view kBuildRuntimeVersion = "0.32.0";

// Installs the runtime error handler once per process and checks the runtime's version.
void install_error_handler();

// Success for 0; otherwise Error::Mlx "{op}: {message}" with the calling thread's last runtime
// message (taken, leaving the slot empty) or "mlx-c returned non-zero status {code}".
Result<void> check_status(int32_t code, std::string_view op);

// Once per thread, makes a GPU (CPU) stream the thread's default; a failure is silent and
// retried on the next call.
void ensure_gpu_default_stream();
void ensure_cpu_default_stream();

// Host work on the runtime's worker pool: fn(begin, end) over chunks of at least min_chunk
// items covering [0, n), with the device's thread budget (Gpu: every worker, Cpu: fewer),
// timed in the runtime profile under `op` (a string literal). fn must not throw.
void parallel_for(const char* op, Device device, int64_t n, int64_t min_chunk,
                  const std::function<void(int64_t, int64_t)>& fn);

// The process-wide empty array passed where an optional array input is absent.
const Array& null_sentinel();

// A mode name as a C string: borrowed for the known names ("affine", "mxfp8", "mxfp4",
// "nvfp4", "array", "causal", "constant", ""), owned otherwise.
class ModeCStr {
 public:
  const char* c_str() const { return owned_ ? owned_->c_str() : borrowed_; }
  bool is_borrowed() const { return !owned_.has_value(); }

 private:
  friend Result<ModeCStr> mode_to_cstr(std::string_view mode, std::string_view op);
  const char* borrowed_ = nullptr;
  std::optional<std::string> owned_;
};

// Fails with "{op}: invalid mode string: {reason}" when mode holds a NUL byte.
Result<ModeCStr> mode_to_cstr(std::string_view mode, std::string_view op);

// Version text cut at the first '-' or '+', keeping at most three dot-separated parts.
std::string normalize_runtime_version(std::string_view version);
// Emits the version-skew warning when runtime_version does not normalize to the build version;
// returns whether it warned.
bool check_runtime_version(std::string_view runtime_version);

}  // namespace tessel::mlx
