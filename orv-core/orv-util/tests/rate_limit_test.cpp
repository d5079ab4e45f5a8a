#include "orv_util/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rate_limit_test {

using namespace std::chrono_literals;
using Clock = orv_util::RateLimit::Clock;

// One key's events at the given offsets: what passes and what is reported.
TEST(RateLimit, BurstThenOneReportAWindow) {
  struct Step {
    Clock::duration at;
    bool pass;
    unsigned long long left_out;
  };
  struct Case {
    const char* name;
    std::size_t burst;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one a window",
       1,
       {{0ms, true, 0}, {10ms, false, 1}, {20ms, false, 0}, {999ms, false, 0}, {1000ms, true, 0}, {1500ms, false, 3}}},
      {"three a window, quiet after",
       3,
       {{0ms, true, 0},
        {1ms, true, 0},
        {2ms, true, 0},
        {3ms, false, 1},
        {4ms, false, 0},
        {5s, true, 1},
        {5s + 1ms, true, 0}}},
      {"never over the burst", 2, {{0ms, true, 0}, {600ms, true, 0}, {1200ms, true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv_util::RateLimit limit(c.burst, 1s);
    const auto t0 = Clock::now();
    for (const auto& s : c.steps) {
      auto v = limit.admit("k", t0 + s.at);
      EXPECT_EQ(v.pass, s.pass) << "at " << s.at.count();
      EXPECT_EQ(v.left_out, s.left_out) << "at " << s.at.count();
    }
  }
}

TEST(RateLimit, KeysAreCountedApartAndBounded) {
  orv_util::RateLimit limit(1, 1s, 4);
  const auto t0 = Clock::now();
  EXPECT_TRUE(limit.admit("a", t0).pass);
  EXPECT_TRUE(limit.admit("b", t0).pass);
  EXPECT_FALSE(limit.admit("a", t0).pass);
  // Many more keys than the bound: they share one entry, nothing grows.
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += limit.admit("x" + std::to_string(i), t0).pass;
  EXPECT_LE(passed, 3);
  // Once their windows have ended the old keys make room again.
  EXPECT_TRUE(limit.admit("fresh", t0 + 2s).pass);
  EXPECT_TRUE(limit.admit("fresher", t0 + 2s).pass);
}

}  // namespace rate_limit_test
