// The password pool's admission: places per address and in all, the turns
// over addresses, and the eviction past the total.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv_app_lib/server/hash_pool.hpp"

namespace hash_pool_test {

using orv_app_lib::server::HashPool;

namespace {

// What happened to each submitted request, in order of the calls; the first
// request run holds its pool thread until `release`.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  bool released = false;
  bool blocker_running = false;

  std::function<void(bool)> request(std::string name, bool block = false) {
    return [this, name = std::move(name), block](bool admitted) {
      std::unique_lock lk(mu);
      log.push_back((admitted ? "ran " : "refused ") + name);
      if (admitted && block) {
        blocker_running = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      cv.notify_all();
    };
  }
  void wait_blocker() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return blocker_running; }));
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // False when the log never reaches `n`: a failure, never a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return log.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return log;
  }
};

}  // namespace

TEST(HashPool, PlacesPerAddressAndRoundRobinTurns) {
  Recorder r;
  HashPool pool({.threads = 1, .per_address = 2, .total = 64});
  pool.submit("10.0.0.9", r.request("block", true));
  r.wait_blocker();
  for (const auto* name : {"a1", "a2", "a3"}) pool.submit("10.0.0.1", r.request(name));
  for (const auto* name : {"b1", "b2"}) pool.submit("10.0.0.2", r.request(name));
  pool.submit("10.0.0.3", r.request("c1"));
  // The third of one address is refused at once, before anything ran.
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"ran block", "refused a3"}));
  // The running one holds none.
  EXPECT_EQ(pool.held(), 5u);
  r.release();
  ASSERT_TRUE(r.wait_for(7));
  EXPECT_EQ(r.taken(),
            (std::vector<std::string>{"ran block", "refused a3", "ran a1", "ran b1", "ran c1", "ran a2", "ran b2"}));
  // A place comes back when its work starts.
  for (int i = 0; i < 100 && pool.held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.held(), 0u);
}

// Past the total a request takes the place of the newest waiting request of
// the address holding most, when its own address holds at least two fewer.
TEST(HashPool, PastTheTotalTheAddressHoldingMostGivesWay) {
  Recorder r;
  HashPool pool({.threads = 1, .per_address = 3, .total = 5});
  pool.submit("block", r.request("block", true));
  r.wait_blocker();
  pool.submit("a", r.request("a1"));
  pool.submit("a", r.request("a2"));
  pool.submit("a", r.request("a3"));
  pool.submit("b", r.request("b1"));
  pool.submit("c", r.request("c1"));  // the fifth place
  struct Case {
    std::string address, name, outcome;  // what the call did at once
  };
  const std::vector<Case> cases{
      {"b", "b2", "refused a3"},  // "b" holds two fewer than "a"
      {"d", "d1", "refused a2"},  // "a" and "b" hold two; "a" gave way last
      {"e", "e1", "refused b2"},  // "b" holds most
      {"c", "c2", "refused c2"},  // all hold one: its own newest is itself
  };
  std::size_t seen = 1;
  for (const auto& c : cases) {
    pool.submit(c.address, r.request(c.name));
    auto log = r.taken();
    ASSERT_EQ(log.size(), seen + 1) << c.name;
    EXPECT_EQ(log.back(), c.outcome) << c.name;
    ++seen;
  }
  EXPECT_EQ(pool.held(), 5u);
  r.release();
  ASSERT_TRUE(r.wait_for(seen + 5));
  const auto log = r.taken();
  const std::vector<std::string> ran(log.begin() + static_cast<long>(seen), log.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"ran a1", "ran b1", "ran c1", "ran d1", "ran e1"}));
}

// Among addresses holding as many, the one refused or given way last gives
// way first; an address served before keeps its chance like any other.
TEST(HashPool, AmongEqualHoldersTheAddressRefusedLastGivesWayNotTheOneServed) {
  Recorder r;
  HashPool pool({.threads = 1, .per_address = 2, .total = 3});
  pool.submit("p", r.request("p0"));
  ASSERT_TRUE(r.wait_for(1));
  while (pool.held() != 0) std::this_thread::yield();
  pool.submit("x", r.request("block", true));
  r.wait_blocker();
  pool.submit("p", r.request("p1"));
  pool.submit("q", r.request("q1"));
  pool.submit("q", r.request("q2"));  // the third place
  struct Case {
    std::string address, name, outcome;
  };
  const std::vector<Case> cases{
      {"r", "r1", "refused q2"},  // "q" holds most
      {"s", "s1", "refused q1"},  // all hold one; "q" gave way last, "p" was served
      {"t", "t1", "refused s1"},  // none gave way: the newest
  };
  for (const auto& c : cases) {
    pool.submit(c.address, r.request(c.name));
    EXPECT_EQ(r.taken().back(), c.outcome) << c.name;
  }
  // Counted before the release: the pool may run some at once.
  const auto before = r.taken().size();
  r.release();
  ASSERT_TRUE(r.wait_for(before + 3));
  const auto log = r.taken();
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"ran p1", "ran r1", "ran t1"}));
}

// A request whose client went is refused at once and never runs; one that
// runs is past withdrawing.
TEST(HashPool, AWithdrawnRequestNeverRuns) {
  Recorder r;
  HashPool pool({.threads = 1, .per_address = 2, .total = 64});
  auto running = pool.submit("x", r.request("block", true));
  r.wait_blocker();
  auto gone = pool.submit("y", r.request("gone"));
  pool.submit("z", r.request("stays"));
  gone.withdraw();
  running.withdraw();
  gone.withdraw();
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"ran block", "refused gone"}));
  EXPECT_EQ(pool.held(), 1u);
  r.release();
  ASSERT_TRUE(r.wait_for(3));
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"ran block", "refused gone", "ran stays"}));
}

TEST(HashPool, StopDropsWaitingRequestsUncalledAndRefusesNothingAfter) {
  Recorder r;
  HashPool pool({.threads = 1, .per_address = 2, .total = 64});
  pool.submit("x", r.request("block", true));
  r.wait_blocker();
  pool.submit("y", r.request("waiting"));
  // Released once the stop has let go of the places, so "waiting" never runs.
  std::thread releaser([&] {
    while (pool.held() != 0) std::this_thread::yield();
    r.release();
  });
  pool.stop();
  releaser.join();
  pool.submit("z", r.request("late"));
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"ran block"}));
}

TEST(HashPool, HalfTheCoresAtLeastOne) {
  HashPool pool;
  EXPECT_EQ(pool.threads(), std::max(1u, std::thread::hardware_concurrency() / 2));
}

}  // namespace hash_pool_test
