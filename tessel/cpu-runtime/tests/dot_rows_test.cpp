// The decode product of a float weight reads it one row after the other (one row of x with 8
// lanes: four runs of rows far apart); its sums must be the bits of the four-rows-at-a-time
// product the rest of the runtime forms (attention scores, the results a model's tests were taken
// with), for every weight type, row count, length and first weight row.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tcr-dot-rows.h"
#include "tcr-dtype.h"

namespace tessel::tcr::detail {
namespace {

template <class W>
W entry(float v) {
  if constexpr (std::is_same_v<W, float>) return v;
  else return f32_to_half<W>(v);
}

template <class W>
void expect_same_bits(int rows, int64_t n, int64_t j0, int64_t nj, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> xs(size_t(rows * n));
  for (float& v : xs) v = unit(rng);
  std::vector<W> w(size_t((j0 + nj) * n));
  for (W& v : w) v = entry<W>(unit(rng));
  std::vector<const float*> x(static_cast<size_t>(rows));
  std::vector<float> a(size_t(rows * nj)), b(a.size());
  std::vector<float*> oa(static_cast<size_t>(rows)), ob(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    x[size_t(r)] = xs.data() + r * n;
    oa[size_t(r)] = a.data() + r * nj;
    ob[size_t(r)] = b.data() + r * nj;
  }
  const char* base = reinterpret_cast<const char*>(w.data());
  const int64_t stride = n * int64_t(sizeof(W));
  vec::multi_dot<W>(rows, x.data(), base, stride, j0, nj, n, oa.data());
  vec::multi_dot_in_order<W>(rows, x.data(), base, stride, j0, nj, n, ob.data());
  ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
      << "rows " << rows << " length " << n << " weight rows " << j0 << ".." << j0 + nj << " of " << sizeof(W)
      << "-byte entries";
}

TEST(DotRowsInOrder, SameBitsAsFourWeightRowsAtATime) {
  std::mt19937 rng(5);
  // Lengths of whole vectors and with tails; weight-row counts that leave a last group of fewer
  // than four, too few for four runs, and runs with rows left over; row counts past a group of x
  // rows; a first weight row past 0, as a piece of a threaded product has.
  for (int rows : {1, 2, 3, 4, 5, 9})
    for (int64_t n : {int64_t(1024), int64_t(1152), int64_t(37), int64_t(5)})
      for (int64_t nj : {int64_t(1), int64_t(6), int64_t(13), int64_t(103)})
        for (int64_t j0 : {int64_t(0), int64_t(7)}) {
          expect_same_bits<bf16_t>(rows, n, j0, nj, rng);
          expect_same_bits<f16_t>(rows, n, j0, nj, rng);
          expect_same_bits<float>(rows, n, j0, nj, rng);
        }
}

}  // namespace
}  // namespace tessel::tcr::detail
