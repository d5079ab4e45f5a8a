/*
 * Exercises the application state that threads share: per-user entries made on first use, the
 * event channel, and the time-sync record reached through the system status. Looking up a user id
 * inserts the missing entry, and a map taken from the state shares the entries it held at that
 * moment. Each test builds its own state, so nothing carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_events/events.hpp"
#include "orv_util/time.hpp"

namespace state_test {

using common::json::Json;
using common::types::user::UserId;
using orv_app_lib::state::AppState;

namespace {

AppState make_state() { return AppState(64, common::system::SystemSettings::default_settings()); }

// A failed serialization is reported here and then read as JSON null, so the caller's checks still
// run instead of using an empty result.
Json live(const AppState& s, const UserId& u) {
  auto text = s.user_state(u).to_live_stream();
  EXPECT_TRUE(text) << (text ? "" : text.error().debug());
  auto v = common::json::parse(text ? *text : "null");
  return v ? *v : Json();
}

}  // namespace

TEST(AppState, UnseenUserIsCreatedByReadsAndStreamsNullStamp) {
  auto s = make_state();
  EXPECT_FALSE(s.get_session_timestamp(UserId::user(9)));
  // The timestamp read above is the only earlier use of user 9, so it is what created the entry.
  EXPECT_EQ(s.user().count(UserId::user(9)), 1u);
  const Json v = live(s, UserId::user(9));
  std::vector<std::string> keys;
  for (const auto& m : v.items()) keys.push_back(m.key());
  // Compared as a vector and not as a set, because the order of the streamed keys is part of the
  // check.
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "recipe", "user_params", "pid", "session_timestamp"}));
  EXPECT_TRUE(v["session_timestamp"].is_null());
}

TEST(AppState, StampedEditsSetTheSessionTimestamp) {
  auto s = make_state();
  // Taken before the edit. Both can fall in the same millisecond, so the stamp may equal this
  // value and is not required to be greater.
  const auto before = orv_util::time::timestamp_utc_millis();
  s.clear_setup(UserId::lab());
  auto stamp = s.get_session_timestamp(UserId::lab());
  ASSERT_TRUE(stamp);
  EXPECT_GE(*stamp, before);
  EXPECT_EQ(live(s, UserId::lab())["session_timestamp"], Json(*stamp));
}

TEST(AppState, RacingFirstUsesShareOneState) {
  auto s = make_state();
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      ++ready;
      // Spins until all eight threads run, so that their first lookups overlap. Without it an
      // early thread could create the entry alone and the race would not be tested.
      while (ready < 8) {}
      // Each thread writes its own key, p0 to p7. If two threads had created separate states, the
      // keys written to the one that was dropped would be gone and the final count would be below
      // 8.
      s.get_user_params(UserId::user(5))
          .create_or_update_user_params({orv_param::Param{"p" + std::to_string(i), "number", Json(i), std::nullopt}});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.user().size(), 1u);
  EXPECT_EQ(s.get_user_params(UserId::user(5)).read()->size(), 8u);
}

TEST(AppState, SnapshotSharesEntriesButMissesLaterUsers) {
  auto s = make_state();
  s.create_user_state(UserId::user(1));
  // The map is a copy, so user 2, created afterwards, does not appear in it, while the entry of
  // user 1 is shared: a parameter written through the copy is read back through the state.
  auto snap = s.user();
  s.create_user_state(UserId::user(2));
  EXPECT_EQ(snap.count(UserId::user(2)), 0u);
  snap.at(UserId::user(1))
      .setup()
      .user_params()
      .create_or_update_user_params({orv_param::Param{"x", "number", Json(1), std::nullopt}});
  EXPECT_EQ(s.get_user_params(UserId::user(1)).read()->count("x"), 1u);
}

TEST(AppState, ShutdownWithoutRecipeProcessesChangesNothing) {
  auto s = make_state();
  s.create_user_state(UserId::lab());
  const auto status = s.setup(UserId::lab()).recipe().get_status();
  s.shutdown();
  EXPECT_EQ(s.setup(UserId::lab()).recipe().get_status(), status);
}

TEST(AppState, ChannelsSeeOnlyLaterEvents) {
  auto s = make_state();
  // Sent before the receiver below is taken, which must therefore start out empty and see the
  // shutdown event only.
  ASSERT_TRUE(s.channels().send(orv_events::events::GlobalEvent::restart()));
  auto ch = s.channels();
  EXPECT_EQ(ch.receiver.try_recv().status, orv_events::broadcast::RecvStatus::Empty);
  ASSERT_TRUE(s.channels().send(orv_events::events::GlobalEvent::shutdown()));
  auto r = ch.receiver.try_recv();
  ASSERT_EQ(r.status, orv_events::broadcast::RecvStatus::Ok);
  EXPECT_EQ(r.value->kind(), orv_events::events::GlobalEvent::Kind::Shutdown);
}

TEST(AppState, TimeServerIsDueUntilASuccess) {
  auto s = make_state();
  EXPECT_TRUE(s.should_ping_time_server());
  // A try alone does not put off the next ping: until the first success every check is due.
  s.record_time_sync_try();
  EXPECT_TRUE(s.should_ping_time_server());
  // Off the appliance the clock is left alone and the success is recorded.
  ASSERT_TRUE(s.record_time_sync_update(orv_app_lib::state::Datetime{std::nullopt, 2024, 1, 1, 0, 0, 0}));
  EXPECT_FALSE(s.should_ping_time_server());
  // A success also clears the last try, so the retry period no longer applies.
  EXPECT_FALSE(s.status()->time_sync().state().last_try);
}

TEST(AppState, InvalidDatetimeIsRefusedAndNotRecorded) {
  auto settings = common::system::SystemSettings::default_settings();
  // Dates are validated only on the appliance; with this flag off the update would succeed without
  // looking at them.
  settings.deployment.rpi = true;
  AppState s(64, settings);
  // One case for each limit: 2023 is not a leap year, hours end at 23, and months end at 12.
  for (auto d : {orv_app_lib::state::Datetime{std::nullopt, 2023, 2, 29, 1, 1, 1},
                 orv_app_lib::state::Datetime{std::nullopt, 2024, 1, 1, 24, 0, 0},
                 orv_app_lib::state::Datetime{std::nullopt, 2024, 13, 1, 0, 0, 0}}) {
    EXPECT_FALSE(s.record_time_sync_update(d));
  }
  EXPECT_FALSE(s.status()->time_sync().state().last_update);
}

}  // namespace state_test
