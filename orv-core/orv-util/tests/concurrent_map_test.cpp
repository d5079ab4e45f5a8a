/*
 * Tests ConcurrentMap, first its single-threaded operations, then the search for a free key, and
 * last that search under contention. In the threaded test an array beside the map records who
 * holds an id, so an id given out twice shows up as a count that must stay zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_util/concurrent_map.hpp"

namespace concurrent_map_test {

namespace {

using orv_util::ConcurrentMap;

TEST(ConcurrentMap, GuardsAndBasicOperations) {
  ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.insert("a", 1));
  // insert overwrites and returns the former value, here 1; for a new key it returns nothing.
  EXPECT_EQ(m.insert("a", 2), 2 - 1);
  EXPECT_FALSE(m.try_insert("a", 3));
  EXPECT_TRUE(m.try_insert("b", 4));
  {
    // The inner block ends the guard before the map is used again. 2 + 10 gives the 12 below,
    // which also shows that the refused try_insert left the value alone.
    auto g = m.get_mut("a");
    ASSERT_TRUE(g);
    **g += 10;
  }
  EXPECT_EQ(**m.get("a"), 12);
  EXPECT_EQ(m.get("a")->key(), "a");
  EXPECT_FALSE(m.get("zz"));
  EXPECT_EQ(*m.get_or_insert("c", [] { return 7; }), 7);
  EXPECT_EQ(*m.get_or_insert("c", [] { return 8; }), 7);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.remove("b"), 4);
  EXPECT_FALSE(m.remove("b"));
  auto snap = m.snapshot();
  // Sorted so that the comparison does not depend on the order of the snapshot.
  std::sort(snap.begin(), snap.end());
  EXPECT_EQ(snap, (std::vector<std::pair<std::string, int>>{{"a", 12}, {"c", 7}}));
  int sum = 0;
  m.for_each([&](const std::string&, int v) { sum += v; });
  EXPECT_EQ(sum, 19);
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ConcurrentMap, FirstFreeKey) {
  ConcurrentMap<std::uint8_t, int> devices;
  for (int i = 1; i <= 254; ++i) EXPECT_EQ(devices.insert_first_free(1, 254, [](std::uint8_t id) { return id; }), i);
  EXPECT_FALSE(devices.insert_first_free(1, 254, [](std::uint8_t) { return 0; }));
  devices.remove(200);
  devices.remove(17);
  // 17 comes before 200 although 200 was freed first.
  EXPECT_EQ(devices.insert_first_free(1, 254, [](std::uint8_t) { return 0; }), 17);
  EXPECT_EQ(devices.insert_first_free(1, 254, [](std::uint8_t) { return 0; }), 200);
  EXPECT_FALSE(devices.insert_first_free(1, 254, [](std::uint8_t) { return 0; }));
  // The wider range adds just the two keys 0 and 255, the ends of the 8-bit type.
  EXPECT_EQ(devices.insert_first_free(0, 255, [](std::uint8_t) { return 0; }), 0);
  EXPECT_EQ(devices.insert_first_free(0, 255, [](std::uint8_t) { return 0; }), 255);
  EXPECT_FALSE(devices.insert_first_free(0, 255, [](std::uint8_t) { return 0; }));
  devices.clear();
  EXPECT_EQ(devices.insert_first_free(5, 254, [](std::uint8_t) { return 0; }), 5);

  // Keys placed directly are skipped; the whole 64-bit range works at its top.
  ConcurrentMap<std::uint64_t, int> big;
  big.insert(0, 0);
  big.insert(1, 0);
  EXPECT_EQ(big.insert_first_free(0, UINT64_MAX, [](std::uint64_t) { return 1; }), 2u);
  const std::uint64_t top = UINT64_MAX;
  big.insert(top - 1, 0);
  // The upper bound is the largest value of the type, so a search that stepped past it would wrap
  // to 0.
  EXPECT_EQ(big.insert_first_free(top - 1, top, [](std::uint64_t) { return 1; }), top);
  EXPECT_FALSE(big.insert_first_free(top - 1, top, [](std::uint64_t) { return 1; }));

  // 65535 ids in a row stay cheap (the search resumes after the last one).
  ConcurrentMap<std::uint16_t, int> pids;
  for (int i = 0; i <= 65534; ++i) ASSERT_EQ(pids.insert_first_free(0, 65534, [](std::uint16_t) { return 0; }), i);
  EXPECT_FALSE(pids.insert_first_free(0, 65534, [](std::uint16_t) { return 0; }));
}

// Many threads take and give back ids; no id is ever held by two at once.
TEST(ConcurrentMap, ConcurrentFirstFreeNeverSharesIds) {
  ConcurrentMap<std::uint8_t, std::shared_ptr<int>> devices;
  std::array<std::atomic<int>, 256> owner;
  for (auto& o : owner) o = -1;
  std::atomic<int> shared_ids{0}, full{0};
  constexpr int threads = 8;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::deque<std::uint8_t> mine;
      for (int round = 0; round < 3000; ++round) {
        // The value holds the number of the thread, so the holder can later check that the entry
        // is its own.
        auto id = devices.insert_first_free(1, 254, [&](std::uint8_t) { return std::make_shared<int>(t); });
        if (!id) {
          ++full;
        } else {
          // -1 means free; another number here means that a second thread still holds the id.
          if (owner[*id].exchange(t) != -1) ++shared_ids;
          if (auto g = devices.get(*id); !g || ***g != t) ++shared_ids;
          mine.push_back(*id);
        }
        // Gives back the oldest id when over 40 are held or the range is full, so the other
        // threads can go on.
        if (mine.size() > 40 || (!id && !mine.empty())) {
          const auto old = mine.front();
          mine.pop_front();
          // The mark is cleared before the removal: once removed, the id may go to another thread,
          // whose mark would then be overwritten.
          owner[old] = -1;
          auto v = devices.remove(old);
          if (!v || **v != t) ++shared_ids;
        }
        if (round % 7 == 0) (void)devices.snapshot();
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(shared_ids.load(), 0);
  EXPECT_GT(full.load(), 0);  // 8 threads x 41 ids exceed the 254 free ones
  EXPECT_LE(devices.size(), 254u);
}

}  // namespace

}  // namespace concurrent_map_test
