#pragma once
// sin over a vector of f32 lanes, shared by the elementwise sin and the fused kernels that take
// a sine on the way.

#include <cmath>
#include <cstdint>

#include "tcr-vec.h"

namespace tessel::tcr::detail {

// The largest |x| sin_lanes takes: its reduction by multiples of pi stays exact below it.
constexpr float kSinLanesLimit = 8192.0f;

// sin for |x| <= kSinLanesLimit, within a few ulp of std::sin: x = n pi + r with n the nearest
// integer (rounded by adding and taking off 1.5 x 2^23) and pi in three parts, then an odd
// polynomial on r in [-pi/2, pi/2] and the sign of n's parity.
inline vec::V sin_lanes(vec::V x) {
  using namespace vec;
  const V magic = set1(12582912.0f);
  const V n = sub(fma(x, set1(0.318309886183790671f), magic), magic);
  V r = fma(n, set1(-3.140625f), x);
  r = fma(n, set1(-9.67502593994140625e-4f), r);
  r = fma(n, set1(-1.509957990978376432e-7f), r);
  const V r2 = mul(r, r);
  V p = set1(1.6059043836821614599e-10f);  // 1/13!
  p = fma(p, r2, set1(-2.5052108385441718775e-8f));
  p = fma(p, r2, set1(2.7557319223985890653e-6f));
  p = fma(p, r2, set1(-1.9841269841269841270e-4f));
  p = fma(p, r2, set1(8.3333333333333333333e-3f));
  p = fma(p, r2, set1(-1.6666666666666666667e-1f));
  const V s = fma(mul(p, r2), r, r);
  // (-1)^n: n - 2 round(n / 2) is 0 for even n and +-1 for odd n.
  const V half = sub(fma(n, set1(0.5f), magic), magic);
  const V odd = abs(fma(half, set1(-2.0f), n));
  return mul(s, fma(odd, set1(-2.0f), set1(1.0f)));
}


// d = s + inv_beta * sin(alpha * s)^2 over n channels (d may be s). Lanes past sin_lanes' range
// (never for activations of sane size) take std::sin.
inline void snake_row(const float* s, float* d, const float* alpha, const float* inv_beta, int64_t n) {
  using namespace vec;
  auto step = [](V v, V al, V be) {
    const V ax = mul(v, al);
    V sn;
    if (hsum(select_below(abs(ax), kSinLanesLimit, zero(), set1(1.0f))) == 0.0f) {
      sn = sin_lanes(ax);
    } else {
      alignas(64) float t[kLanes];
      store(t, ax);
      for (float& e : t) e = std::sin(e);
      sn = load(t);
    }
    return add(v, mul(mul(sn, sn), be));
  };
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes) store(d + c, step(load(s + c), load(alpha + c), load(inv_beta + c)));
  if (c < n) store_n(d + c, step(load_n(s + c, n - c), load_n(alpha + c, n - c), load_n(inv_beta + c, n - c)), n - c);
}

}  // namespace tessel::tcr::detail
