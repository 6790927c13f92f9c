#pragma once
// Element-wise comparison of numbers with a tolerance, for tests. A NaN or an infinity in either
// input is a failure wherever it sits, so an output gone bad can never hide behind a running
// maximum (std::max(worst, NaN) keeps `worst`); the message names the worst element, its index
// and both values, and how many elements are out of tolerance.
//
//   EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4}));
//   EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-5, .relative = 1e-5})) << "layer " << i;

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <ranges>

namespace testkit {

// Element i passes when |got[i] - want[i]| <= absolute + relative * max(|want[i]|, floor).
// {.absolute = t} is a plain bound; {.absolute = t, .relative = t} is t * (1 + |want|);
// {.relative = t, .floor = 1} is t * max(1, |want|).
struct Tolerance {
  double absolute = 0;
  double relative = 0;
  double floor = 0;
};

namespace detail {

// What the comparison found; `describe` turns it into the failure message.
struct CloseReport {
  size_t got_size = 0, want_size = 0;
  size_t outside = 0;              // elements beyond the tolerance
  bool non_finite = false;         // the first non-finite element decides the message
  size_t index = 0;                // the first non-finite element, else the worst one
  double got = 0, want = 0, allowed = 0;
  double excess = -1;              // worst |difference| - allowed seen so far
};

::testing::AssertionResult describe(const CloseReport& report, const Tolerance& tolerance);

}  // namespace detail

// Compares two sized ranges of arithmetic values (float, double, integers) element by element.
template <std::ranges::random_access_range Got, std::ranges::random_access_range Want>
::testing::AssertionResult all_close(const Got& got, const Want& want, Tolerance tolerance) {
  detail::CloseReport report;
  report.got_size = size_t(std::ranges::size(got));
  report.want_size = size_t(std::ranges::size(want));
  if (report.got_size != report.want_size) return detail::describe(report, tolerance);
  auto g = std::ranges::begin(got);
  auto w = std::ranges::begin(want);
  for (size_t i = 0; i < report.got_size; ++i, ++g, ++w) {
    const double a = double(*g), b = double(*w);
    if (!std::isfinite(a) || !std::isfinite(b)) {
      report.non_finite = true;
      report.index = i;
      report.got = a;
      report.want = b;
      return detail::describe(report, tolerance);
    }
    const double allowed = tolerance.absolute + tolerance.relative * std::fmax(std::fabs(b), tolerance.floor);
    const double excess = std::fabs(a - b) - allowed;
    if (excess > 0) ++report.outside;
    if (excess > report.excess || i == 0) {
      report.excess = excess;
      report.index = i;
      report.got = a;
      report.want = b;
      report.allowed = allowed;
    }
  }
  return detail::describe(report, tolerance);
}

// The same for a braced list of expected values.
template <std::ranges::random_access_range Got, class T>
::testing::AssertionResult all_close(const Got& got, std::initializer_list<T> want, Tolerance tolerance) {
  return all_close(got, std::ranges::subrange(want.begin(), want.end()), tolerance);
}

}  // namespace testkit
