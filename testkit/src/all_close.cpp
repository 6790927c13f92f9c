/*
 * Turns the report of an element-by-element comparison into a gtest result whose message says what
 * differed. The first check that applies decides the message: sizes, then non-finite values, then
 * values beyond the tolerance, of which the worst is shown.
 */
#include "testkit/all_close.h"

#include <cstdio>
#include <string>

namespace testkit::detail {

namespace {

// Enough digits to tell apart two floats that print alike at the default precision.
std::string number(double v) {
  char text[40];
  // Nine significant digits identify a float: 1 and the next float above it print as 1 and
  // 1.00000012, where six digits would print 1 for both.
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

std::string bounds(const Tolerance& t) {
  std::string out = "absolute " + number(t.absolute) + ", relative " + number(t.relative);
  if (t.floor != 0) out += " of at least " + number(t.floor);
  return out;
}

}  // namespace

::testing::AssertionResult describe(const CloseReport& r, const Tolerance& tolerance) {
  if (r.got_size != r.want_size)
    return ::testing::AssertionFailure() << "got " << r.got_size << " values, want " << r.want_size;
  if (r.non_finite)
    return ::testing::AssertionFailure() << "non-finite value at index " << r.index << ": got " << number(r.got)
                                         << ", want " << number(r.want);
  if (r.outside == 0)
    return ::testing::AssertionSuccess() << r.got_size << " values within tolerance (" << bounds(tolerance) << ")";
  return ::testing::AssertionFailure() << r.outside << " of " << r.got_size << " values beyond tolerance ("
                                       << bounds(tolerance) << "); worst at index " << r.index << ": got "
                                       << number(r.got) << ", want " << number(r.want) << ", difference "
                                       << number(r.got - r.want) << " where " << number(r.allowed) << " is allowed";
}

}  // namespace testkit::detail
