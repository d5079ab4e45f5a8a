/*
 * Checks that ORV_TRY unwraps a value or returns the error early: quarter(8) gives 4, then 2,
 * while quarter(6) reaches 3 and passes on "odd".
 */
#include <gtest/gtest.h>

#include <string>

#include "orv_util/result.hpp"

namespace result_test {

namespace {
using orv_util::Result;

Result<int, std::string> half(int x) {
  if (x % 2) return orv_util::err(std::string("odd"));
  return x / 2;
}

Result<int, std::string> quarter(int x) {
  int h = ORV_TRY(half(x));
  return ORV_TRY(half(h));
}
}  // namespace

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "odd");
  EXPECT_EQ(half(3).value_or(-1), -1);
}

}  // namespace result_test
