/*
 * Predicts a time from two request features by least squares over a ring of recent samples.
 * predict sums the window afresh on each call and falls back from two features to one, then to the
 * plain mean. There is no locking here, so callers must serialise access.
 */
#include "tessel/server/admission/regressor.h"

#include <cmath>

namespace tessel::server::admission {
namespace {

constexpr double kSingular = 1e-12;

// A fitted value below 0 (or not a number) means nothing but "fast": 0.
double clamp_fit(double value) { return value > 0 ? value : 0; }

}  // namespace

void Regressor::push(double a, double b, double y, async::TimePoint when) {
  // A full ring gives up its oldest slot first: with head_ 0 and 64 samples, head_ becomes 1 and
  // the new sample lands in slot 0.
  if (size_ == kWindow) {
    head_ = (head_ + 1) % kWindow;
    --size_;
  }
  samples_[(head_ + size_) % kWindow] = Sample{a, b, y, when};
  ++size_;
}

// Stops at the first sample that is young enough, so pushes must come in time order.
void Regressor::forget_before(async::TimePoint cutoff) {
  while (size_ > 0 && at(0).at < cutoff) {
    head_ = (head_ + 1) % kWindow;
    --size_;
  }
}

std::optional<double> Regressor::predict(uint64_t a_at, uint64_t b_at) const {
  if (size_ < kMinSamples) return std::nullopt;
  const double n = static_cast<double>(size_);
  double sa = 0, sb = 0, sy = 0, saa = 0, sab = 0, sbb = 0, say = 0, sby = 0;
  for (size_t i = 0; i < size_; ++i) {
    const Sample& s = at(i);
    sa += s.a;
    sb += s.b;
    sy += s.y;
    saa += s.a * s.a;
    sab += s.a * s.b;
    sbb += s.b * s.b;
    say += s.a * s.y;
    sby += s.b * s.y;
  }
  const double x1 = static_cast<double>(a_at);
  const double x2 = static_cast<double>(b_at);
  // Cramer's rule over the normal equations of y = c0 + c1·a + c2·b.
  const double A = saa * sbb - sab * sab;
  const double B = sa * sbb - sab * sb;
  const double C = sa * sab - saa * sb;
  const double D = n * sbb - sb * sb;
  const double E = n * sab - sa * sb;
  const double F = n * saa - sa * sa;
  const double det = n * A - sa * B + sb * C;
  if (std::fabs(det) >= kSingular) {
    const double c0 = (sy * A - say * B + sby * C) / det;
    const double c1 = (say * D - sy * B - sby * E) / det;
    const double c2 = (sy * C - say * E + sby * F) / det;
    return clamp_fit(c0 + c1 * x1 + c2 * x2);
  }
  // Reached when b is constant or follows a in a line. F is 0 when each a is the same, which
  // leaves just the mean.
  if (std::fabs(F) > kSingular) {
    const double slope = (n * say - sa * sy) / F;
    const double intercept = (sy - slope * sa) / n;
    return clamp_fit(intercept + slope * x1);
  }
  return sy / n;
}

Regressor::Means Regressor::means() const {
  Means m;
  if (size_ == 0) return m;
  for (size_t i = 0; i < size_; ++i) {
    m.a += at(i).a;
    m.b += at(i).b;
    m.y += at(i).y;
  }
  const double n = static_cast<double>(size_);
  return {m.a / n, m.b / n, m.y / n};
}

}  // namespace tessel::server::admission
