#pragma once
// Work of many independent items spread over a launch's pool in contiguous shares, for kernels
// whose items take long enough that the pool's few fixed chunks per thread leave threads idle
// at the end (a busy machine starts some of them late).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// fn(begin, end) over [0, n) on the launch's pool in pieces of at most `piece` items, each
// chunk of the pool's work owning contiguous shares that it reads front to back; a thread done
// with its own moves the back half of the fullest share left into its own and goes on, so the
// threads finish close together even when one starts late (a busy machine), and each still
// reads long runs of consecutive items.
template <class Fn>
void in_shares(const mlx::KernelLaunch& launch, int64_t n, int64_t piece, const Fn& fn) {
  struct alignas(64) Share {
    std::mutex m;  // guards begin and end: the owner cuts pieces off the front, thieves the back
    int64_t begin = 0, end = 0;
  };
  // Shares of eight pieces where there are enough of them; a short job still gets up to 16
  // shares of a piece or more, so it spreads over the threads.
  const int64_t pieces = (n + piece - 1) / piece;
  const int64_t count = std::clamp<int64_t>(pieces / 8, std::min<int64_t>(pieces, 16), 64);
  std::vector<Share> shares(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    shares[size_t(i)].begin = n * i / count;
    shares[size_t(i)].end = n * (i + 1) / count;
  }
  const auto take_front = [&](Share& s, int64_t& b, int64_t& e) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.begin >= s.end) return false;
    b = s.begin, e = std::min(s.end, b + piece);
    s.begin = e;
    return true;
  };
  // Moves the back half (all of it when at most a piece is left) of the fullest share into
  // `into`; false once every share is empty.
  const auto steal_into = [&](Share& into) {
    for (;;) {
      int64_t victim = -1, most = 0;
      for (int64_t i = 0; i < count; ++i) {
        Share& s = shares[size_t(i)];
        std::lock_guard<std::mutex> lock(s.m);
        if (s.end - s.begin > most) most = s.end - s.begin, victim = i;
      }
      if (victim < 0) return false;
      int64_t b = 0, e = 0;
      {
        Share& s = shares[size_t(victim)];
        std::lock_guard<std::mutex> lock(s.m);
        const int64_t left = s.end - s.begin;
        if (left <= 0) continue;
        b = left <= piece ? s.begin : s.end - left / 2, e = s.end;
        s.end = b;
      }
      std::lock_guard<std::mutex> lock(into.m);
      into.begin = b, into.end = e;
      return true;
    }
  };
  launch.parallel_for(count, 1, [&](int64_t c0, int64_t c1) {
    int64_t b = 0, e = 0;
    for (int64_t c = c0; c < c1; ++c)
      while (take_front(shares[size_t(c)], b, e)) fn(b, e);
    Share& own = shares[size_t(c1 - 1)];
    while (steal_into(own))
      while (take_front(own, b, e)) fn(b, e);
  });
}

}  // namespace tessel::kv_quant
