#pragma once
// The call protocol shared by every operation: install the handler, make the output slot and
// a fresh stream of the device, call the runtime, free the stream, check the status.

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/cpu-runtime/tcr-ops.h"
#include "tessel/cpu-runtime/tcr.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/runtime.h"

namespace tessel::mlx::detail {

// Takes the calling thread's last runtime message (leaving the slot empty).
std::optional<std::string> take_last_runtime_message();

inline tcr::array handle(const Array& a) { return tcr::array{a.raw()}; }

inline tcr::stream new_stream(Device device) {
  return device == Device::Gpu ? tcr::default_gpu_stream_new() : tcr::default_cpu_stream_new();
}

// fn(tcr::array* slot, tcr::stream s) -> status
template <class F>
Result<Array> call(std::string_view op, Device device, F&& fn) {
  install_error_handler();
  tcr::array slot = tcr::array_new();
  tcr::stream s = new_stream(device);
  int status = fn(&slot, s);
  tcr::stream_free(s);
  auto checked = check_status(status, op);
  if (!checked.ok()) {
    tcr::array_free(slot);
    return common::fail(std::move(checked).error());
  }
  return Array::adopt(slot.ctx);
}

// call() for an operation with N results: fn(tcr::array* slots, tcr::stream s) -> status, the
// slots in result order.
template <size_t N, class F>
Result<std::array<Array, N>> call_n(std::string_view op, Device device, F&& fn) {
  install_error_handler();
  std::array<tcr::array, N> slots;
  for (tcr::array& slot : slots) slot = tcr::array_new();
  tcr::stream s = new_stream(device);
  int status = fn(slots.data(), s);
  tcr::stream_free(s);
  auto checked = check_status(status, op);
  if (!checked.ok()) {
    for (tcr::array slot : slots) tcr::array_free(slot);
    return common::fail(std::move(checked).error());
  }
  std::array<Array, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = Array::adopt(slots[i].ctx);
  return out;
}

// Every element of a runtime vector as an Array, in order, and the vector freed. When element i
// cannot be taken the runtime's message is dropped and failure(i) is the error.
template <class Failure>
Result<std::vector<Array>> take_all(tcr::vector_array out, Failure&& failure) {
  std::vector<Array> arrays;
  const size_t n = tcr::vector_array_size(out);
  arrays.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tcr::array h = tcr::array_new();
    if (tcr::vector_array_get(&h, out, i) != 0) {
      tcr::array_free(h);
      take_last_runtime_message();
      tcr::vector_array_free(out);
      return common::fail(failure(i));
    }
    arrays.push_back(Array::adopt(h.ctx));
  }
  tcr::vector_array_free(out);
  return arrays;
}

// The runtime takes int arrays; int32_t is int wherever this builds, so a caller's vector is
// passed as it is (no copy per call).
static_assert(std::is_same_v<int32_t, int>);
inline const std::vector<int>& ints(const std::vector<int32_t>& v) { return v; }

}  // namespace tessel::mlx::detail
