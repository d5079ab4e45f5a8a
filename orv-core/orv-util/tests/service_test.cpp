#include "orv_util/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace service_test {

using namespace std::chrono_literals;

// Counts its halts; the first one takes a while, so other stops overlap it.
struct Slow : orv_util::service::Core {
  std::atomic<int> halts{0};
  std::atomic<bool> halted{false};
  ~Slow() override { stop(); }

 protected:
  void halt() override {
    ++halts;
    std::this_thread::sleep_for(50ms);
    halted = true;
  }
};

// Stops from many threads halt once, and none returns before the halt ends.
TEST(Service, ConcurrentStopsHaltOnceAndReturnAfterIt) {
  auto core = std::make_shared<Slow>();
  core->port = 4242;
  orv_util::service::Running running{orv_util::service::Handle(core)};
  EXPECT_EQ(running.port(), 4242);
  auto waiter = std::async(std::launch::async, [&] {
    running.wait();
    return core->halted.load();
  });
  std::vector<std::thread> stoppers;
  std::atomic<int> early{0};
  for (int i = 0; i < 8; ++i)
    stoppers.emplace_back([h = running.handle(), &core, &early] {
      h.stop();
      if (!core->halted) ++early;
    });
  for (auto& t : stoppers) t.join();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(core->halts, 1);
  EXPECT_EQ(early, 0);
}

// A running server stops when it goes, once, even if moved first; an empty
// handle stops nothing.
TEST(Service, RunningStopsWhenItGoesAndAMovedFromOneDoesNot) {
  auto core = std::make_shared<Slow>();
  {
    orv_util::service::Running first{orv_util::service::Handle(core)};
    orv_util::service::Running second = std::move(first);
    EXPECT_EQ(core->halts, 0);
  }
  EXPECT_EQ(core->halts, 1);
  orv_util::service::Handle none;
  EXPECT_FALSE(none.valid());
  none.stop();
  orv_util::service::Running empty{none};
  EXPECT_EQ(empty.port(), 0);
  empty.wait();  // returns at once
}

}  // namespace service_test
