#pragma once
// An array's bytes read or written on the host, where host code stands in for a runtime
// operation (the runtime's arrays live in host memory).

#include <cstdint>
#include <span>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::mlx {

// The evaluated array's elements as row-major contiguous bytes, without a copy when it is laid
// out that way already; valid while `a` holds the array.
Result<std::span<const uint8_t>> host_bytes(const Array& a);

// The one exception to immutability, for host writers of arrays they alone hold (a store's
// capacity-sized rows): the array's row-major bytes for writing, its own buffer when `a` is its
// only reference and nothing else shares that buffer, else `a` now holds a private copy (other
// handles keep what they held). Valid until `a` is replaced, dropped or cloned; a failure
// leaves `a` as it was.
Result<std::span<uint8_t>> writable_host_bytes(Array& a);

}  // namespace tessel::mlx
