/*
 * Exercises the in-memory lists of recordable rows kept for each user: how they reserve room, trim
 * to a limit and delete by device id or name. Two small builders make device and user rows,
 * insert() takes both lists in that order, and the removing calls return how many rows went. The
 * first three tests work on UserRecordableStateInner directly, while the last goes through
 * AppState, which holds one such state per user. Within a test the calls build on each other, so a
 * count depends on what earlier calls left behind.
 */
#include <gtest/gtest.h>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_events/request/messages.hpp"

namespace recordable_test {

using namespace orv_app_lib::state::recordable;
using common::types::user::UserId;
using orv_app_lib::state::AppState;

namespace {

Row dev(std::optional<std::uint8_t> id, std::int64_t t = 0) { return Row{id, "v", t, std::nullopt}; }
Row usr(std::string name) { return Row{std::nullopt, std::move(name), 0, std::nullopt}; }

// Reads the device timestamps in list order. Each one is dereferenced, so every device row must
// carry a timestamp, as rows from dev() do.
std::vector<std::int64_t> times(const UserRecordableStateInner& r) {
  std::vector<std::int64_t> out;
  for (const auto& row : *r.device()) out.push_back(*row.timestamp);
  return out;
}

}  // namespace

TEST(Recordables, RoomPolicy) {
  UserRecordableStateInner r;
  EXPECT_GE(r.device()->capacity(), kReservedRows);
  EXPECT_GE(r.user()->capacity(), kReservedRows);
  EXPECT_TRUE(r.device()->empty());

  const auto cap = r.device()->capacity();
  // Room is judged after the insert: cap - 1000 rows leave 1,000 slots and the capacity must stay,
  // while one more row leaves 999 and brings the free room back to at least kReservedRows.
  r.insert(Rows(cap - 1000, dev(1)), {});  // exactly 1,000 free: nothing grows
  EXPECT_EQ(r.device()->capacity(), cap);
  r.insert(Rows(1, dev(1)), {});  // 999 free: topped up
  EXPECT_GE(r.device()->capacity(), r.device()->size() + kReservedRows);

  // A list fed batch after batch (a busy lab's maintenance passes) grows
  // geometrically: it is moved a few times, not every other batch.
  UserRecordableStateInner fed;
  int grown = 0;
  for (int batch = 0; batch < 200; ++batch) {
    const auto before = fed.device()->capacity();
    fed.insert(Rows(2'500, dev(1, batch)), {});
    grown += fed.device()->capacity() != before;
    ASSERT_GE(fed.device()->capacity(), fed.device()->size() + kLowWater);
  }
  EXPECT_EQ(fed.device()->size(), 500'000u);
  // Twelve moves in 200 batches leave room for geometric growth, whereas a move every other batch
  // would count about 100.
  EXPECT_LE(grown, 12);
}

TEST(Recordables, LimitsKeepTheNewest) {
  UserRecordableStateInner r;
  r.insert({dev(1, 1), dev(1, 2), dev(1, 3), dev(1, 4), dev(1, 5)}, {usr("a"), usr("b")});
  // Rows are dropped from the front, the oldest first: a limit of 3 on 5 rows removes times 1 and
  // 2.
  EXPECT_EQ(r.limit_device(3), 2u);
  EXPECT_EQ(times(r), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(r.limit_device(10), 0u);
  EXPECT_EQ(r.limit_user(0), 2u);
  EXPECT_TRUE(r.user()->empty());
}

TEST(Recordables, DeletionRules) {
  struct Case {
    std::optional<std::vector<std::uint8_t>> ids;
    std::size_t removed;
  };
  // In the list form, id 0 matches the row without a device id, no list at all matches all four
  // rows, and an empty list matches nothing.
  for (const auto& c : {Case{std::vector<std::uint8_t>{0}, 1}, Case{std::vector<std::uint8_t>{1, 2}, 3},
                        Case{std::nullopt, 4}, Case{std::vector<std::uint8_t>{}, 0}}) {
    UserRecordableStateInner r;
    r.insert({dev(1), dev(2), dev(1), dev(std::nullopt)}, {});
    EXPECT_EQ(r.delete_by_device_ids(c.ids), c.removed);
  }
  UserRecordableStateInner r;
  r.insert({dev(1), dev(std::nullopt)}, {usr("flow"), usr("Flow"), Row{}});
  // Unlike the list form, the single-id form removes nothing for null or 0, although a row without
  // an id is present.
  EXPECT_EQ(r.delete_by_device_id(std::nullopt), 0u);
  EXPECT_EQ(r.delete_by_device_id(0), 0u);
  EXPECT_EQ(r.delete_by_device_id(1), 1u);
  // Names match by exact case, so "Flow" and the default row remain.
  EXPECT_EQ(r.delete_by_user_params({"flow"}), 1u);
  EXPECT_EQ(r.user()->size(), 2u);
  EXPECT_EQ(r.clear_user(), 2u);
}

TEST(Recordables, AppStateClearing) {
  AppState s(16, common::system::SystemSettings::default_settings());
  const auto u = UserId::user(4);
  // Clearing a user without any rows succeeds with 0 and leaves an entry for that user in the map.
  EXPECT_EQ(*s.clear_stored_user_recordables(UserId::user(77), true, std::nullopt), 0u);
  EXPECT_EQ(s.recordables().count(UserId::user(77)), 1u);

  s.user_recordables(u).insert({dev(1), dev(2)}, {usr("flow"), usr("temp")});
  using Msg = orv_events::request::messages::ClearDeviceRecordablesMessage;
  // Without ids and without the flag nothing is removed, although delete_by_device_ids takes a
  // null list to mean everything. The flag set to true clears the rest, even beside an empty list.
  EXPECT_EQ(*s.clear_stored_device_recordables(u, Msg{std::nullopt, std::nullopt}), 0u);
  EXPECT_EQ(*s.clear_stored_device_recordables(u, Msg{std::vector<std::uint8_t>{2}, std::nullopt}), 1u);
  EXPECT_EQ(*s.clear_stored_device_recordables(u, Msg{std::vector<std::uint8_t>{}, true}), 1u);
  EXPECT_EQ(*s.clear_stored_user_recordables(u, false, std::vector<std::string>{"temp"}), 1u);
  EXPECT_EQ(*s.clear_stored_user_recordables(u, false, std::nullopt), 0u);
  EXPECT_EQ(s.user_recordables(u).user()->size(), 1u);
}

}  // namespace recordable_test
