#include "common/affine_least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/half.h"

namespace common::affine {
namespace {

// The shares of a group's range the starting windows cover, each placed at the low edge, the
// high edge and the middle: a window that leaves an outlier out spends its steps on the rest.
constexpr float kWindowShares[] = {0.9f, 0.8f, 0.7f, 0.6f};
// Code assignments and least-squares refits per starting window, and at most for the best
// grid as stored.
constexpr int kStartRefits = 2;
constexpr int kStoredRefits = 4;
// Relative steps of the scale tried around the best grid: bf16 keeps 8 significant bits, so
// 2^-9 and 2^-8 reach the stored neighbours.
constexpr float kScaleNudges[] = {-1.0f / 256, -1.0f / 512, 1.0f / 512, 1.0f / 256};

struct Fit {
  GroupGrid grid;
  double error;
};

class Search {
 public:
  Search(const float* values, size_t count, float levels, StoredRounding stored) : levels_(levels), stored_(stored) {
    finite_.reserve(count);
    for (size_t i = 0; i < count; ++i)
      if (!std::isnan(values[i])) finite_.push_back(values[i]);
    codes_.resize(finite_.size());
  }

  const std::vector<float>& values() const { return finite_; }

  double error(const GroupGrid& grid) const { return stored_error(grid, finite_.data(), finite_.size(), levels_); }

  Fit judged(const GroupGrid& grid) const { return {grid, error(grid)}; }

  // The grid as stored, and the same scale with the bias refitted to the codes it gives.
  Fit stored(const GroupGrid& raw) {
    const float scale = stored_(raw.scale);
    if (!std::isfinite(scale) || scale == 0.0f) return {raw, std::numeric_limits<double>::infinity()};
    Fit best = judged({scale, stored_(raw.bias)});
    assign(best.grid);
    double residual = 0;
    for (size_t i = 0; i < finite_.size(); ++i) residual += double(finite_[i]) - double(scale) * codes_[i];
    const Fit rebiased = judged({scale, stored_(float(residual / double(finite_.size())))});
    return rebiased.error < best.error ? rebiased : best;
  }

  void assign(const GroupGrid& grid) {
    for (size_t i = 0; i < finite_.size(); ++i) codes_[i] = float(code_on(grid, finite_[i], levels_));
  }

  // The least-squares scale and bias of the values for the codes last assigned; nothing when
  // they are all one code.
  std::optional<GroupGrid> refit() const {
    double n = double(finite_.size()), sum_q = 0, sum_qq = 0, sum_x = 0, sum_qx = 0;
    for (size_t i = 0; i < finite_.size(); ++i) {
      const double q = codes_[i], x = finite_[i];
      sum_q += q;
      sum_qq += q * q;
      sum_x += x;
      sum_qx += q * x;
    }
    const double det = n * sum_qq - sum_q * sum_q;
    if (!(det > 0)) return std::nullopt;
    const double scale = (n * sum_qx - sum_q * sum_x) / det;
    const double bias = (sum_x - scale * sum_q) / n;
    return GroupGrid{float(scale), float(bias)};
  }

  static void keep_if_better(Fit& best, const Fit& candidate) {
    if (candidate.error < best.error) best = candidate;
  }

 private:
  float levels_;
  StoredRounding stored_;
  std::vector<float> finite_;
  std::vector<float> codes_;
};

}  // namespace

float bf16_stored(float value) { return bf16_to_f32(f32_to_bf16(value)); }

double stored_error(const GroupGrid& grid, const float* values, size_t count, float levels) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(values[i])) continue;
    const float decoded = grid.bias + float(code_on(grid, values[i], levels)) * grid.scale;
    const double d = double(values[i]) - double(decoded);
    sum += d * d;
  }
  return sum;
}

GroupGrid fit_group_least_squares(const float* values, size_t count, float levels, StoredRounding stored) {
  const GroupGrid plain = fit_group(values, count, levels);
  const GroupGrid plain_stored{stored(plain.scale), stored(plain.bias)};
  Search search(values, count, levels, stored);
  const std::vector<float>& finite = search.values();
  if (finite.empty()) return plain_stored;
  const auto [lo_it, hi_it] = std::minmax_element(finite.begin(), finite.end());
  const float lo = *lo_it, hi = *hi_it;
  if (!std::isfinite(lo) || !std::isfinite(hi)) return plain_stored;
  Fit best = search.judged(plain_stored);
  if (!(best.error > 0)) return best.grid;

  // Starting windows: the whole range, then narrower ones at either edge and in the middle.
  std::vector<GroupGrid> starts = {{(hi - lo) / levels, lo}};
  for (float share : kWindowShares) {
    const float width = (hi - lo) * share;
    for (float start : {lo, hi - width, lo + (hi - lo - width) / 2}) starts.push_back({width / levels, start});
  }
  for (GroupGrid grid : starts) {
    for (int i = 0; i < kStartRefits; ++i) {
      search.assign(grid);
      const std::optional<GroupGrid> next = search.refit();
      if (!next) break;
      grid = *next;
      search.keep_if_better(best, search.stored(grid));
    }
  }
  // The best grid as stored, refitted to its own codes while that helps.
  for (int i = 0; i < kStoredRefits; ++i) {
    search.assign(best.grid);
    const std::optional<GroupGrid> next = search.refit();
    if (!next) break;
    const double before = best.error;
    search.keep_if_better(best, search.stored(*next));
    if (!(best.error < before)) break;
  }
  // Neighbouring stored scales, and the same grid counted downwards from the high edge (its
  // bias rounds differently).
  const GroupGrid centre = best.grid;
  for (float nudge : kScaleNudges)
    search.keep_if_better(best, search.stored({centre.scale * (1.0f + nudge), centre.bias}));
  search.keep_if_better(best, search.stored({-centre.scale, centre.bias + levels * centre.scale}));
  return best.grid;
}

}  // namespace common::affine
