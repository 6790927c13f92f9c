#include "tessel/server/admission/regressor.h"

#include <gtest/gtest.h>

namespace tessel::server::admission {
namespace {

using namespace std::chrono_literals;

struct Point {
  double a, b, y;
};

Regressor fitted(std::initializer_list<Point> points, async::TimePoint at = {}) {
  Regressor r;
  for (const Point& p : points) r.push(p.a, p.b, p.y, at);
  return r;
}

TEST(Regressor, FitsTwoFeaturesThenFallsBackToOneFeatureThenToTheMean) {
  EXPECT_FALSE(fitted({{100, 0, 10}, {200, 0, 20}, {300, 0, 30}}).predict(100, 0)) << "three samples are too few";

  // y = 5 + 0.1·a + 2e-6·b, exactly.
  auto plane = [](double a, double b) { return Point{a, b, 5 + 0.1 * a + 2e-6 * b}; };
  const auto two = fitted({plane(100, 1e6), plane(400, 3e6), plane(250, 0), plane(800, 5e6), plane(50, 2e6)});
  EXPECT_NEAR(*two.predict(1000, 4'000'000), 5 + 100 + 8, 1e-6);

  // Every KV figure 0: the two-feature system is singular, the fit on prompt tokens is not.
  const auto one = fitted({{100, 0, 10}, {200, 0, 20}, {300, 0, 30}, {400, 0, 40}});
  EXPECT_NEAR(*one.predict(500, 0), 50, 1e-9);
  EXPECT_NEAR(*one.predict(0, 0), 0, 1e-9);
  // A falling line predicts below 0 far out: clamped to 0.
  const auto falling = fitted({{100, 0, 40}, {200, 0, 30}, {300, 0, 20}, {400, 0, 10}});
  EXPECT_EQ(*falling.predict(600, 0), 0);

  // One point repeated: both systems singular, the mean of y, unclamped.
  const auto same = fitted({{100, 0, 10}, {100, 0, 20}, {100, 0, 30}, {100, 0, 41}});
  EXPECT_DOUBLE_EQ(*same.predict(7000, 123), 25.25);
}

TEST(Regressor, KeepsTheLatest64AndForgetsByAge) {
  Regressor r;
  const async::TimePoint t0{};
  for (int i = 0; i < 70; ++i) r.push(100, 0, i < 6 ? 1000 : 10, t0 + std::chrono::seconds(i));
  EXPECT_EQ(r.size(), Regressor::kWindow);
  EXPECT_DOUBLE_EQ(*r.predict(100, 0), 10) << "the six slow samples were the oldest and went first";
  EXPECT_DOUBLE_EQ(r.means().a, 100);

  r.forget_before(t0 + 66s);
  EXPECT_EQ(r.size(), 4u);
  r.forget_before(t0 + 100s);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.predict(100, 0));
  EXPECT_EQ(r.means().y, 0);
  r.push(1, 2, 3, t0 + 101s);
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace tessel::server::admission
