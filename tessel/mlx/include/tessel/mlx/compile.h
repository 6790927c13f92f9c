#pragma once
// Compiled closures: a host function over arrays becomes a runtime closure, compiled once for
// all input shapes and applied many times. No failure of the host function crosses into the
// runtime: it becomes a failed status and an error-level log event.

#include <functional>
#include <memory>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::mlx {

using HostFunction = std::function<Result<std::vector<Array>>(std::vector<Array> inputs)>;

// An uncompiled runtime closure that owns the boxed host function.
class HostClosure {
 public:
  explicit HostClosure(HostFunction fn);
  ~HostClosure();
  HostClosure(HostClosure&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  HostClosure& operator=(HostClosure&&) = delete;
  HostClosure(const HostClosure&) = delete;
  HostClosure& operator=(const HostClosure&) = delete;
  void* raw() const { return handle_; }
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void* handle_ = nullptr;
};

// A compiled closure; users share it (std::shared_ptr) in their caches.
class Closure {
 public:
  ~Closure();
  Closure(Closure&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Closure& operator=(Closure&&) = delete;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;

  // Runs the closure on the inputs and returns its outputs.
  Result<std::vector<Array>> apply(const std::vector<const Array*>& inputs) const;

 private:
  friend Result<Closure> compile_shapeless(HostClosure closure);
  explicit Closure(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Compiles the closure without specialising on input shapes; the input closure is released.
Result<Closure> compile_shapeless(HostClosure closure);

// The runtime's callback and payload destructor (exposed for tests of their failure paths).
namespace detail {
int host_closure_callback(void* output_vector, void* input_vector, void* payload);
void host_closure_dtor(void* payload);
}  // namespace detail

}  // namespace tessel::mlx
