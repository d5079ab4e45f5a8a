#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "orv_test/net.hpp"
#include "orv_bg/lib/serial_queue.hpp"

namespace serial_queue_test {

namespace {

TEST(SerialQueues, OneKeyRunsInOrderAndKeysRunSideBySide) {
  orv_test::Runtime rt(4);
  orv_bg::lib::SerialQueues<int> q(rt.io().get_executor());
  std::mutex m;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> running{0}, overlap{0}, done{0};
  std::map<int, std::atomic<int>> inside;
  for (int k = 0; k < 4; ++k) inside[k] = 0;
  for (int i = 0; i < 2000; ++i) {
    const int key = i % 4;
    q.post(key, [&, key, i] {
      if (++inside[key] > 1) ADD_FAILURE() << "two jobs of key " << key << " at once";
      if (++running > 1) ++overlap;
      {
        std::lock_guard lock(m);
        seen[key].push_back(i);
      }
      --running;
      --inside[key];
      ++done;
    });
  }
  ASSERT_TRUE(orv_test::eventually([&] { return done == 2000; }));
  for (auto& [key, order] : seen) EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
  EXPECT_TRUE(orv_test::eventually([&] { return q.active() == 0; }));
}

// A job at a closed gate holds the later jobs of its key, not those of other
// keys; it is asked again when resumed and runs once the gate opens.
TEST(SerialQueues, AGateHoldsItsKeyOnly) {
  orv_test::Runtime rt(2);
  orv_bg::lib::SerialQueues<int> q(rt.io().get_executor());
  std::atomic<bool> open{false};
  std::atomic<int> asked{0};
  std::function<void()> resume;
  std::mutex m;
  std::vector<int> ran;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard lock(m);
      ran.push_back(n);
    };
  };
  q.post(1, job(10), [&](std::function<void()> r) {
    ++asked;
    if (open) return true;
    std::lock_guard lock(m);
    resume = std::move(r);
    return false;
  });
  q.post(1, job(11));
  q.post(2, job(20));
  const auto seen = [&] {
    std::lock_guard lock(m);
    return ran;
  };
  // The gate's resume, once the gate has been asked and found closed.
  const auto take_resume = [&] {
    std::function<void()> r;
    orv_test::eventually([&] {
      std::lock_guard lock(m);
      r = std::exchange(resume, {});
      return static_cast<bool>(r);
    });
    return r;  // empty if it never came
  };
  ASSERT_TRUE(orv_test::eventually([&] { return seen() == std::vector<int>{20}; }));
  auto r = take_resume();
  ASSERT_TRUE(r);
  // Resumed while still closed: asked again, and it waits on.
  r();
  ASSERT_TRUE(orv_test::eventually([&] { return asked == 2; }));
  EXPECT_EQ(seen(), std::vector<int>{20});
  open = true;
  r = take_resume();
  ASSERT_TRUE(r);
  r();
  ASSERT_TRUE(orv_test::eventually([&] { return seen() == std::vector<int>{20, 10, 11}; }));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_TRUE(orv_test::eventually([&] { return q.active() == 0; }));
}

}  // namespace

}  // namespace serial_queue_test
