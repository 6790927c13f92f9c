/*
 * Reads and adjusts the runtime's memory counters and limits, and answers a few device questions.
 * The Result-returning functions install the error handler before calling the runtime, then turn a
 * non-zero status into an error naming the operation. Two helpers take the runtime function as a
 * pointer, so the counters share one path and the limits another.
 */
#include "tessel/mlx/memory.h"

#include "call.h"

namespace tessel::mlx::memory {

namespace {
Result<uint64_t> size_query(int (*fn)(size_t*), const char* op) {
  install_error_handler();
  size_t value = 0;
  TRY_VOID(check_status(fn(&value), op));
  return static_cast<uint64_t>(value);
}

// The runtime writes the old limit into previous, and that is what the caller gets back. Keeping
// it allows the limit to be restored later with a second call.
Result<uint64_t> limit_swap(int (*fn)(size_t*, size_t), uint64_t bytes, const char* op) {
  install_error_handler();
  size_t previous = 0;
  TRY_VOID(check_status(fn(&previous, static_cast<size_t>(bytes)), op));
  return static_cast<uint64_t>(previous);
}
}  // namespace

Result<uint64_t> active_memory() { return size_query(tcr::get_active_memory, "get_active_memory"); }
Result<uint64_t> peak_memory() { return size_query(tcr::get_peak_memory, "get_peak_memory"); }
Result<uint64_t> cache_memory() { return size_query(tcr::get_cache_memory, "get_cache_memory"); }

Result<void> reset_peak_memory() {
  install_error_handler();
  return check_status(tcr::reset_peak_memory(), "reset_peak_memory");
}

Result<uint64_t> set_cache_limit(uint64_t bytes) { return limit_swap(tcr::set_cache_limit, bytes, "set_cache_limit"); }
Result<uint64_t> set_wired_limit(uint64_t bytes) { return limit_swap(tcr::set_wired_limit, bytes, "set_wired_limit"); }

Result<void> clear_cache() {
  install_error_handler();
  return check_status(tcr::clear_cache(), "clear_cache");
}

Result<bool> metal_is_available() {
  install_error_handler();
  bool available = false;
  TRY_VOID(check_status(tcr::metal_is_available(&available), "metal_is_available"));
  return available;
}

Result<uint64_t> device_info_size(std::string_view key) {
  install_error_handler();
  // A string_view need not end in a NUL, so c_str() needs this owned copy.
  std::string k(key);
  size_t value = 0;
  if (tcr::device_info_size(k.c_str(), &value) != 0) {
    (void)check_status(1, "device_info");  // discard the runtime's message: the text below names the key
    return common::fail(Error::mlx("metal::device_info_size: key '" + k + "' not found or not a size_t"));
  }
  return static_cast<uint64_t>(value);
}

int worker_threads() { return tcr::worker_threads(); }

}  // namespace tessel::mlx::memory
