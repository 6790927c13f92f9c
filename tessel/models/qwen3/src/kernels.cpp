#include "tessel/models/qwen3/kernels.h"

#include <bit>
#include <map>
#include <mutex>
#include <tuple>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::models::qwen3 {
namespace {

template <class Key>
struct ClosureCache {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<const mlx::Closure>> map;

  // Compiles outside the lock; a closure another thread inserted meanwhile is equivalent.
  template <class Build>
  Result<std::shared_ptr<const mlx::Closure>> get_or_compile(const Key& key, Build&& build) {
    {
      std::lock_guard lock(mutex);
      if (auto it = map.find(key); it != map.end()) return it->second;
    }
    auto compiled = TRY(build());
    auto shared = std::make_shared<const mlx::Closure>(std::move(compiled));
    std::lock_guard lock(mutex);
    map[key] = shared;
    return shared;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return map.size();
  }
};

ClosureCache<SwigluKey>& swiglu_cache() {
  static ClosureCache<SwigluKey> cache;
  return cache;
}
ClosureCache<QkNormKey>& qk_norm_cache() {
  static ClosureCache<QkNormKey> cache;
  return cache;
}

Result<mlx::Closure> compile(mlx::HostFunction fn, const char* what) {
  auto compiled = mlx::compile_shapeless(mlx::HostClosure(std::move(fn)));
  if (!compiled.ok()) return common::fail(Error::mlx(std::string(what) + " compile_shapeless: " + compiled.error().display()));
  return std::move(compiled).value();
}

}  // namespace

Result<std::shared_ptr<const mlx::Closure>> swiglu_get_or_compile(SwigluKey key) {
  return swiglu_cache().get_or_compile(key, [device = key.device]() {
    return compile(
        [device](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 2) {
            return common::fail(Error::mlx("swiglu_fused closure: expected 2 inputs (gate, up), got " +
                                           std::to_string(in.size())));
          }
          mlx::Array act = TRY(mlx::ops::activation::silu(in[0], device));
          std::vector<mlx::Array> out;
          out.push_back(TRY(mlx::ops::arith::multiply(act, in[1], device)));
          return out;
        },
        "swiglu");
  });
}

Result<std::shared_ptr<const mlx::Closure>> qk_norm_get_or_compile(QkNormKey key) {
  return qk_norm_cache().get_or_compile(key, [key]() {
    const float eps = std::bit_cast<float>(key.eps_bits);
    return compile(
        [device = key.device, eps](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 4) {
            return common::fail(Error::mlx("qk_norm_fused closure: expected 4 inputs (q, k, q_w, k_w), got " +
                                           std::to_string(in.size())));
          }
          std::vector<mlx::Array> out;
          out.push_back(TRY(mlx::fast_ops::rms_norm(in[0], &in[2], eps, device)));
          out.push_back(TRY(mlx::fast_ops::rms_norm(in[1], &in[3], eps, device)));
          return out;
        },
        "qk_norm");
  });
}

Result<mlx::Array> swiglu(const mlx::Array& gate, const mlx::Array& up, mlx::Device device) {
  auto closure = TRY(swiglu_get_or_compile({gate.dtype(), device}));
  auto out = TRY(closure->apply({&gate, &up}));
  if (out.empty()) return common::fail(Error::mlx("swiglu_fused: closure returned no outputs"));
  return std::move(out[0]);
}

Result<std::pair<mlx::Array, mlx::Array>> qk_norm_fused(const mlx::Array& q, const mlx::Array& k,
                                                        const mlx::Array& q_weight, const mlx::Array& k_weight,
                                                        float eps, mlx::Device device) {
  auto closure = TRY(qk_norm_get_or_compile({q.dtype(), device, std::bit_cast<uint32_t>(eps)}));
  auto out = TRY(closure->apply({&q, &k, &q_weight, &k_weight}));
  if (out.size() < 2) return common::fail(Error::mlx("qk_norm_fused: closure returned too few outputs"));
  return std::pair(std::move(out[0]), std::move(out[1]));
}

size_t swiglu_cache_size() { return swiglu_cache().size(); }
size_t qk_norm_cache_size() { return qk_norm_cache().size(); }

}  // namespace tessel::models::qwen3
