/*
 * Runs three short chains of operations, the q/k RMS norm, a soft cap and a GEGLU, through
 * compiled closures kept in caches. Each function makes a key from element types, the device and,
 * for the norm, eps, gets its closure from the cache and applies it to the arrays. The closures
 * capture the device and, for the norm, eps, while arrays come in by position, so the apply list
 * and the indices in the body must agree.
 */
#include "tessel/models/layers/fused.h"

#include <bit>
#include <cstdint>
#include <tuple>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/closure_cache.h"

namespace tessel::models::layers {
namespace {

struct QkNormKey {
  mlx::Dtype dtype;
  mlx::Device device;
  // The bits stand in for the float because a NaN would break the ordering a sorted lookup needs.
  // As a result 0.0 and -0.0 are different keys.
  uint32_t eps_bits;
  friend bool operator<(const QkNormKey& a, const QkNormKey& b) {
    // eps has to take part in the comparison: the closure captures it, so without it a call could
    // receive a closure compiled for another eps.
    return std::tuple(a.dtype, a.device, a.eps_bits) < std::tuple(b.dtype, b.device, b.eps_bits);
  }
};

// The cap's element type is part of the key: it decides the result's.
struct SoftcapKey {
  mlx::Dtype dtype;
  mlx::Dtype cap_dtype;
  mlx::Device device;
  friend bool operator<(const SoftcapKey& a, const SoftcapKey& b) {
    return std::tuple(a.dtype, a.cap_dtype, a.device) < std::tuple(b.dtype, b.cap_dtype, b.device);
  }
};

// The function-local static is built on first use, under C++'s guarantee of a single
// initialization across threads, and is shared by later calls.
ClosureCache<QkNormKey>& qk_norm_cache() {
  static ClosureCache<QkNormKey> cache;
  return cache;
}

ClosureCache<SoftcapKey>& softcap_cache() {
  static ClosureCache<SoftcapKey> cache;
  return cache;
}

ClosureCache<DtypeDeviceKey>& geglu_cache() {
  static ClosureCache<DtypeDeviceKey> cache;
  return cache;
}

// The runtime's one-pass geglu covers gate and up of one shape in the float types a model
// computes in; anything else takes the separate operations.
bool one_pass_geglu(const mlx::Array& gate, const mlx::Array& up) {
  return mlx::is_float(gate.dtype()) && mlx::is_float(up.dtype()) && gate.shape() == up.shape();
}

}  // namespace

Result<std::pair<mlx::Array, mlx::Array>> qk_norm_fused(const mlx::Array& q, const mlx::Array& k,
                                                        const mlx::Array& q_weight, const mlx::Array& k_weight,
                                                        float eps, mlx::Device device) {
  const QkNormKey key{q.dtype(), device, std::bit_cast<uint32_t>(eps)};
  auto closure = TRY(qk_norm_cache().get_or_compile(key, [device, eps]() {
    return compile_host_function(
        [device, eps](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 4) {
            return common::fail(Error::mlx("qk_norm_fused closure: expected 4 inputs (q, k, q_w, k_w), got " +
                                           std::to_string(in.size())));
          }
          std::vector<mlx::Array> out;
          // q and k are normalized independently, each with its own weight: in[2] belongs to q and
          // in[3] to k.
          out.push_back(TRY(mlx::fast_ops::rms_norm(in[0], &in[2], eps, device)));
          out.push_back(TRY(mlx::fast_ops::rms_norm(in[1], &in[3], eps, device)));
          return out;
        },
        "qk_norm");
  }));
  // The count is checked before out[0] and out[1] are moved from.
  auto out = TRY(expect_outputs(TRY(closure->apply({&q, &k, &q_weight, &k_weight})), 2, "qk_norm_fused"));
  return std::pair(std::move(out[0]), std::move(out[1]));
}

Result<mlx::Array> softcap_fused(const mlx::Array& x, const mlx::Array& cap, mlx::Device device) {
  const SoftcapKey key{x.dtype(), cap.dtype(), device};
  auto closure = TRY(softcap_cache().get_or_compile(key, [device]() {
    return compile_host_function(
        [device](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 2) {
            return common::fail(
                Error::mlx("softcap_fused closure: expected 2 inputs (cap, x), got " + std::to_string(in.size())));
          }
          std::vector<mlx::Array> out;
          // Inputs arrive as (cap, x), the reverse of the function's parameters, so in[0] is the
          // cap. The single fast operation is taken for a rank-0 float cap with a float x.
          if (mlx::is_float(in[1].dtype()) && mlx::is_float(in[0].dtype()) && in[0].ndim() == 0) {
            out.push_back(TRY(mlx::fast_ops::softcap(in[1], in[0], device)));
            return out;
          }
          // The general form is tanh(x / cap) · cap, which bounds the result by the cap: x = 60
          // with cap 30 gives 30 · tanh(2), about 28.9.
          mlx::Array scaled = TRY(mlx::ops::arith::divide(in[1], in[0], device));
          mlx::Array squashed = TRY(mlx::ops::activation::tanh(scaled, device));
          out.push_back(TRY(mlx::ops::arith::multiply(squashed, in[0], device)));
          return out;
        },
        "softcap");
  }));
  auto out = TRY(closure->apply({&cap, &x}));
  if (out.empty()) return common::fail(Error::mlx("softcap_fused: closure returned no outputs"));
  return std::move(out.back());
}

Result<mlx::Array> geglu_fused(const mlx::Array& gate, const mlx::Array& up, mlx::Device device) {
  auto closure = TRY(geglu_cache().get_or_compile({gate.dtype(), device}, [device]() {
    return compile_host_function(
        [device](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 2) {
            return common::fail(
                Error::mlx("geglu_fused closure: expected 2 inputs (gate, up), got " + std::to_string(in.size())));
          }
          std::vector<mlx::Array> out;
          if (one_pass_geglu(in[0], in[1])) {
            out.push_back(TRY(mlx::fast_ops::geglu(in[0], in[1], device)));
            return out;
          }
          mlx::Array act = TRY(mlx::ops::activation::gelu_tanh(in[0], device));
          mlx::Array y = TRY(mlx::ops::arith::multiply(act, in[1], device));
          // The result follows the gate's type: a bf16 gate times an f32 up promotes to f32 and is
          // brought back to bf16 here.
          if (y.dtype() != in[0].dtype()) y = TRY(y.astype(in[0].dtype(), device));
          out.push_back(std::move(y));
          return out;
        },
        "geglu");
  }));
  auto out = TRY(closure->apply({&gate, &up}));
  if (out.empty()) return common::fail(Error::mlx("geglu_fused: closure returned no outputs"));
  return std::move(out.back());
}

size_t geglu_cache_size() { return geglu_cache().size(); }

size_t qk_norm_cache_size() { return qk_norm_cache().size(); }
size_t softcap_cache_size() { return softcap_cache().size(); }

}  // namespace tessel::models::layers
