#pragma once
// The admission controller's model of the GPU: a window of the latest finished requests, each a
// point (prompt tokens a, KV-cache bytes b, milliseconds y), fitted by least squares as
// y = c0 + c1·a + c2·b. Samples carry the instant they were recorded so that a window the
// server stopped refreshing (every request refused) ages out instead of ruling for ever.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessel/server/async/clock.h"

namespace tessel::server::admission {

class Regressor {
 public:
  static constexpr size_t kWindow = 64;
  static constexpr size_t kMinSamples = 4;

  struct Means {
    double a = 0;
    double b = 0;
    double y = 0;
  };

  // Appends a sample, first dropping the oldest when the window is full. Samples must come in
  // the order of their instants. Never allocates.
  void push(double a, double b, double y, async::TimePoint at);
  // Drops every sample recorded before `cutoff`.
  void forget_before(async::TimePoint cutoff);
  size_t size() const { return size_; }

  // The fitted y at (a, b); nothing with fewer than kMinSamples samples. When the two-feature
  // system is singular, a fit on `a` alone, and when that is singular too, the mean of y.
  std::optional<double> predict(uint64_t a, uint64_t b) const;
  // The window means; all 0 for an empty window.
  Means means() const;

 private:
  struct Sample {
    double a = 0;
    double b = 0;
    double y = 0;
    async::TimePoint at{};
  };
  const Sample& at(size_t i) const { return samples_[(head_ + i) % kWindow]; }

  std::array<Sample, kWindow> samples_{};
  size_t head_ = 0;  // the oldest sample
  size_t size_ = 0;
};

}  // namespace tessel::server::admission
