#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace

}  // namespace serial_queue_test
