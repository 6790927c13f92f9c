/*
 * Exposes an array's storage as byte spans without copying. The spans don't own their bytes, so
 * the array must outlive them.
 */
#include "tessel/mlx/host_bytes.h"

#include "call.h"
#include "tessel/cpu-runtime/tcr-host.h"

namespace tessel::mlx {

Result<std::span<const uint8_t>> host_bytes(const Array& a) {
  // Arrays are lazy: the data exists only after evaluation, so this comes before the pointer is
  // read.
  TRY_VOID(a.eval());
  const size_t n = tcr::array_nbytes(detail::handle(a));
  // Returning here keeps a null pointer for an empty array from being reported as a failure below.
  if (n == 0) return std::span<const uint8_t>{};
  const uint8_t* p = tcr::array_data_uint8(detail::handle(a));
  TRY_VOID(check_status(p == nullptr ? 1 : 0, "host_bytes"));
  return std::span<const uint8_t>(p, n);
}

Result<std::span<uint8_t>> writable_host_bytes(Array& a) {
  install_error_handler();
  const size_t n = tcr::array_nbytes(detail::handle(a));
  if (n == 0) return std::span<uint8_t>{};
  // The runtime may change the handle through &h, so ownership moves to h for the call.
  tcr::array h{a.release()};
  uint8_t* p = tcr::array_writable_data(&h);
  // Adopted back before the check, so the caller's array keeps a handle even when the call fails.
  a = Array::adopt(h.ctx);
  TRY_VOID(check_status(p == nullptr ? 1 : 0, "writable_host_bytes"));
  return std::span<uint8_t>(p, n);
}

}  // namespace tessel::mlx
