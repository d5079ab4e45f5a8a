/*
 * Checks the quadratic fit on exact and on badly scaled points, its three failure texts, and the
 * edge values of abs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orv_polyfit/polyfit.hpp"

namespace polyfit_test {

using namespace orv_polyfit;

TEST(Polyfit, QuadraticFits) {
  std::vector<float> xs{1, 2, 3}, ys{1, 4, 9};
  auto p = fit_quadratic(xs, ys);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)[0], 0.0f);
  EXPECT_EQ((*p)[1], 0.0f);
  EXPECT_EQ((*p)[2], 1.0f);

  // The exact curve is 2 - 0.0005x + 0.0000005x^2. The sum of x^4 is 98e12, too many digits for a
  // float, so the results are compared with tolerances.
  xs = {1000, 2000, 3000};
  ys = {2, 3, 5};
  p = fit_quadratic(xs, ys);
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR((*p)[0], 2.0f, 2e-3);
  EXPECT_NEAR((*p)[1], -0.0005f, 1e-6);
  EXPECT_NEAR((*p)[2], 0.0000005f, 1e-9);
  for (size_t i = 0; i < xs.size(); ++i) {
    const float x = xs[i];
    EXPECT_NEAR(((*p)[0] + (*p)[1] * x) + (*p)[2] * (x * x), ys[i], 1e-3) << x;
  }
}

TEST(Polyfit, Failures) {
  // With every x equal, the rows of the normal equations are multiples of each other and
  // elimination meets a zero pivot.
  const std::vector<float> same{1000, 1000, 1000}, ys{1, 2, 3}, two{1, 2};
  EXPECT_EQ(fit_quadratic(same, ys).error(), kNoUniqueSolution);
  EXPECT_EQ(fit_quadratic(two, two).error(), kTooFewPoints);
  // Lengths are compared before the point count, so 3 against 2 reports the mismatch.
  EXPECT_EQ(fit_quadratic(ys, two).error(), kLengthMismatch);
}

TEST(Polyfit, Abs) {
  EXPECT_EQ(abs<std::int8_t>(-128), -128);
  EXPECT_EQ(abs<std::int8_t>(-5), 5);
  EXPECT_EQ(abs<std::int64_t>(INT64_MIN), INT64_MIN);
  EXPECT_FALSE(std::signbit(abs(-0.0f)));
  EXPECT_EQ(abs(-2.5), 2.5);
}

}  // namespace polyfit_test
