#pragma once
// Process-wide caches of compiled elementwise closures. A closure is compiled shape-independently
// once per key (element type, device and whatever else changes its graph) and shared by every
// later caller; the lock is held only for the look-up and the insert, never while compiling or
// applying.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/compile.h"

namespace tessel::models::layers {

// A key of the closures that depend only on the element type and the device.
struct DtypeDeviceKey {
  mlx::Dtype dtype;
  mlx::Device device;
  friend bool operator<(const DtypeDeviceKey& a, const DtypeDeviceKey& b) {
    return std::pair(a.dtype, a.device) < std::pair(b.dtype, b.device);
  }
};

// The host function compiled shapeless; a failure is Error::Mlx "{what} compile_shapeless: {}".
Result<mlx::Closure> compile_host_function(mlx::HostFunction fn, const char* what);

template <class Key>
class ClosureCache {
 public:
  // The closure of `key`, compiled by build() (-> Result<mlx::Closure>) on a miss, outside the
  // lock. When another thread inserted the key meanwhile, its closure is kept and shared.
  template <class Build>
  Result<std::shared_ptr<const mlx::Closure>> get_or_compile(const Key& key, Build&& build) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    auto compiled = TRY(build());
    auto shared = std::make_shared<const mlx::Closure>(std::move(compiled));
    std::lock_guard lock(mutex_);
    return map_.emplace(key, std::move(shared)).first->second;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<const mlx::Closure>> map_;
};

// The closure's outputs when there are exactly `want` of them, else Error::Mlx
// "{what}: expected {want} output(s), got {n}".
Result<std::vector<mlx::Array>> expect_outputs(std::vector<mlx::Array> outputs, size_t want, const char* what);

}  // namespace tessel::models::layers
