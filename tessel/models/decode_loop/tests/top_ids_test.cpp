#include "tessel/models/decode_loop/top_ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace tessel::models {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::nanf("");

// The selection sort the report has always listed its ids in, written out step by step.
std::vector<uint32_t> reference(const std::vector<float>& x, size_t n) {
  std::vector<uint32_t> order(x.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<uint32_t> out;
  for (size_t j = 0; j < std::min(n, x.size()); ++j) {
    size_t best = j;
    for (size_t p = j + 1; p < x.size(); ++p)
      if (x[order[p]] > x[order[best]]) best = p;
    std::swap(order[j], order[best]);
    out.push_back(order[j]);
  }
  return out;
}

TEST(TopIdsBySelection, HandPickedOrders) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    size_t n;
    std::vector<uint32_t> ids;
  };
  const std::vector<Case> cases = {
      {"distinct", {0.5f, 3.0f, -1.0f, 2.0f}, 3, {1, 3, 0}},
      {"equal maxima in id order", {1.0f, 3.0f, 3.0f, 0.0f}, 3, {1, 2, 0}},
      // The first swap moves id 0 behind id 1, so the equal pair comes out as 1, 0.
      {"a swap reorders equal logits", {2.0f, 2.0f, 5.0f}, 3, {2, 1, 0}},
      {"signed zeros are equal", {-0.0f, 0.0f, -1.0f}, 2, {0, 1}},
      {"infinities", {-kInf, kInf, 0.0f, -kInf}, 4, {1, 2, 0, 3}},
      {"more asked than held", {1.0f, 2.0f}, 5, {1, 0}},
      {"none asked", {1.0f, 2.0f}, 0, {}},
      {"empty", {}, 3, {}},
      // A NaN where the scan starts wins its step: nothing compares greater than it.
      {"nan first", {kNan, 1.0f, 2.0f}, 2, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(top_ids_by_selection(c.logits, c.n), c.ids);
    EXPECT_EQ(reference(c.logits, c.n), c.ids);
  }
}

// Random logits over a small set of values (so most of them tie), with infinities, signed
// zeros and sometimes NaN, at many sizes and counts: the result is the reference's.
TEST(TopIdsBySelection, MatchesTheSelectionSortOnRandomLogits) {
  const float alphabet[] = {-2.0f, -0.5f, -0.0f, 0.0f, 0.5f, 1.0f, 3.0f, kInf, -kInf};
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t size = 1 + rng() % (trial < 300 ? 40 : 3000);
    std::vector<float> x(size);
    const bool spread = trial % 3 == 0;  // mostly distinct logits
    std::uniform_real_distribution<float> real(-8.0f, 8.0f);
    for (float& v : x) v = spread ? real(rng) : alphabet[rng() % std::size(alphabet)];
    if (trial % 7 == 0) x[rng() % size] = kNan;
    for (size_t n : {size_t{1}, size_t{3}, size_t{8}, size_t{20}, size, size + 2}) {
      if (n > 20 && size > 40) continue;  // the reference is quadratic
      ASSERT_EQ(top_ids_by_selection(x, n), reference(x, n)) << "trial " << trial << " n " << n;
    }
  }
}

}  // namespace
}  // namespace tessel::models
