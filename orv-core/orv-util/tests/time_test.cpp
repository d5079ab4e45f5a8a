/*
 * Checks UTC time conversion to milliseconds and RFC 3339 text, including times before 1970, where
 * rounding must go down and not towards zero.
 */
#include <gtest/gtest.h>

#include "orv_util/time.hpp"

namespace time_test {

using namespace std::chrono;
using orv_util::time::DateTimeUtc;

TEST(Time, MillisRoundDown) {
  EXPECT_EQ(orv_util::time::to_millis(DateTimeUtc{999999999ns}), 999);
  EXPECT_EQ(orv_util::time::to_millis(DateTimeUtc{1s}), 1000);
  // Plain integer division would give 0 here.
  EXPECT_EQ(orv_util::time::to_millis(DateTimeUtc{-1ns}), -1);
  const auto before = orv_util::time::to_millis(orv_util::time::now());
  const auto stamp = orv_util::time::timestamp_utc_millis();
  EXPECT_LE(before, stamp);
  EXPECT_GT(stamp, 1700000000000);  // after November 2023
}

TEST(Time, Rfc3339UsesFewestFractionDigits) {
  const DateTimeUtc base = sys_days{2024y / 2 / 29} + 23h + 59min + 58s;
  struct Case {
    nanoseconds frac;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing, so 10ns
  // needs all nine.
  const Case cases[] = {
      {0ns, "2024-02-29T23:59:58Z"},
      {250ms, "2024-02-29T23:59:58.250Z"},
      {1us, "2024-02-29T23:59:58.000001Z"},
      {123456789ns, "2024-02-29T23:59:58.123456789Z"},
      {10ns, "2024-02-29T23:59:58.000000010Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(orv_util::time::to_rfc3339(base + c.frac), c.text);
  EXPECT_EQ(orv_util::time::to_rfc3339(DateTimeUtc{}), "1970-01-01T00:00:00Z");
  // One millisecond before the epoch borrows from the second, giving 59.999 of the previous day.
  EXPECT_EQ(orv_util::time::to_rfc3339(DateTimeUtc{-1ms}), "1969-12-31T23:59:59.999Z");
}

}  // namespace time_test
