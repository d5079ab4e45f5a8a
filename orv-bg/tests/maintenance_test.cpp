// The maintenance worker: stored values into recordables, trimming, the
// clearing events, the database start hook and shutdown.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/system/system_settings.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_bg/bg/worker.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"
#include "orv_test/temp_dir.hpp"

namespace maintenance_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::json::Json;
using orv_bg::bg::BgWorker;
using orv_events::events::GlobalEvent;
using UserId = common::types::user::UserId;
namespace msg = orv_events::events::messages;

using Root = orv_test::TempDir;

// The app section is created only when at least one limit is given, so a call with the root alone
// leaves it as the defaults have it. If just one limit is passed, the other is assigned as an
// empty optional.
common::system::SystemSettings settings_in(const fs::path& root, std::optional<std::uint64_t> lab_limit = {},
                                           std::optional<std::uint64_t> sim_limit = {}) {
  auto s = common::system::SystemSettings::default_settings();
  s.root = root.string();
  if (lab_limit || sim_limit) {
    s.settings.app.emplace();
    s.settings.app->lab_recordable_limit = lab_limit;
    s.settings.app->sim_recordable_limit = sim_limit;
  }
  return s;
}

// Values are keyed by device id, then name, then timestamp, so storing twice under the same three
// keys overwrites. The handle from write() is a temporary and lasts for this one statement.
void store_device(const orv_app_lib::state::AppState& st, const UserId& u, std::uint8_t id, std::string name,
                  std::int64_t ts, Json v) {
  (*st.get_stored_device_params(u).write())[id][std::move(name)][ts] = std::move(v);
}
void store_user(const orv_app_lib::state::AppState& st, const UserId& u, std::string name, std::int64_t ts, Json v) {
  (*st.get_stored_user_params(u).write())[std::move(name)][ts] = std::move(v);
}

// A row without a timestamp shows up as -1, a value no test here stores, so it cannot pass for a
// real time.
std::vector<std::int64_t> times(const orv_app_lib::state::recordable::Rows& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.timestamp.value_or(-1));
  return out;
}

TEST(MaintenancePasses, StoredValuesBecomeRowsOldestFirst) {
  Root root;
  orv_app_lib::state::AppState st(64, settings_in(root.path));
  BgWorker worker(st);
  // Stored with the later timestamp first, so the expected order 3, 5 cannot come from insertion
  // order.
  store_device(st, UserId::user(1), 7, "ml", 5, 0.5);
  store_device(st, UserId::user(1), 7, "ml", 3, 0.3);
  store_user(st, UserId::user(1), "temp", 9, 37);
  st.create_user_state(UserId::user(2));

  worker.move_stored_params();
  auto store = st.user_recordables(UserId::user(1));
  // The rows are read through the store afresh at each check, so the same store object also shows
  // what the second pass did.
  ASSERT_EQ(times(*store.device()), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ((*store.device())[0].device_id, 7);
  EXPECT_EQ((*store.device())[0].value, Json(0.3));
  ASSERT_EQ(store.user()->size(), 1u);
  EXPECT_FALSE((*store.user())[0].device_id);
  EXPECT_TRUE(st.recordables().contains(UserId::user(2))) << "a user with nothing stored still gets a store";

  // The maps are drained: a second pass adds nothing.
  worker.move_stored_params();
  EXPECT_EQ(store.device()->size(), 2u);
  EXPECT_EQ(store.user()->size(), 1u);
}

TEST(MaintenancePasses, EachUserKeepsItsOwnLimit) {
  struct Case {
    std::size_t lab_rows, sim_rows;
    // Expected drops per list of rows: with a sim limit of 2, five rows lose 3, and with a lab
    // limit of 3, two rows lose none.
    std::size_t dropped_lab, dropped_sim;
  };
  // Limits: lab 3, sim 2.
  for (const auto& c : std::vector<Case>{{3, 2, 0, 0}, {4, 3, 1, 1}, {2, 5, 0, 3}}) {
    Root root;
    orv_app_lib::state::AppState st(64, settings_in(root.path, 3, 2));
    BgWorker worker(st);
    orv_app_lib::state::recordable::Rows lab, sim;
    for (std::size_t i = 0; i < c.lab_rows; ++i) lab.push_back({1, "x", static_cast<std::int64_t>(i), Json(1)});
    for (std::size_t i = 0; i < c.sim_rows; ++i) sim.push_back({1, "x", static_cast<std::int64_t>(i), Json(1)});
    // The lab rows go in as both device rows and user rows, and each list is trimmed by itself,
    // hence the factor 2 in the expected lab count. User 9 gets device rows alone, so its count is
    // not doubled.
    st.user_recordables(UserId::lab()).insert(lab, lab);
    st.user_recordables(UserId::user(9)).insert(sim, {});

    const auto t = worker.trim();
    EXPECT_EQ(t.lab, 2 * c.dropped_lab) << c.lab_rows;
    EXPECT_EQ(t.sim, c.dropped_sim) << c.sim_rows;
    const auto kept = st.user_recordables(UserId::user(9)).device();
    ASSERT_EQ(kept->size(), c.sim_rows - c.dropped_sim);
    // Timestamps run from 0, so the number of dropped rows is also the timestamp of the first one
    // kept: of 0 to 4 with three dropped, the front is 3.
    EXPECT_EQ(kept->front().timestamp, static_cast<std::int64_t>(c.dropped_sim)) << "the oldest go";
  }

  // Without an `app` section the defaults hold.
  Root root;
  orv_app_lib::state::AppState st(64, settings_in(root.path));
  // Both lists hold 1000 rows, so a result of zero needs a default sim limit of at least 1000 per
  // list.
  orv_app_lib::state::recordable::Rows rows(1000, {1, "x", 0, Json(1)});
  st.user_recordables(UserId::user(3)).insert(rows, rows);
  EXPECT_EQ(BgWorker(st).trim().sim, 0u);
}

class MaintenanceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to exist before the worker starts, because a test writes to the tables
    // through its own connection first. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(orv_db::create_or_migrate(settings.database_path()));
    auto c = orv_entity::DatabaseConnection::connect(settings.database_path().string());
    ASSERT_TRUE(c);
    db.emplace(std::move(*c));
  }
  // Starts the worker with short periods.
  std::future<orv_util::Status<std::string>> start(BgWorker& w) {
    // The coroutine runs on the runtime's threads and uses w, so w has to live until the future is
    // ready.
    return boost::asio::co_spawn(rt.io(), w.run(channels.sender), boost::asio::use_future);
  }
  std::int64_t count(const std::string& table) {
    // Stays -1 when the query fails or the column is not an integer, so an error is not mistaken
    // for an empty table by a wait for zero.
    std::int64_t n = -1;
    (void)db->query("SELECT COUNT(*) AS n FROM " + table, {}, [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
      if (auto v = row.get("n", orv_entity::ColumnKind::BigInteger))
        if (const auto* i = std::get_if<std::int64_t>(&v->storage())) n = *i;
      return orv_util::Ok{};
    });
    return n;
  }

  // The declaration order matters: settings needs root, state needs settings and channels comes
  // from state. The runtime is last and so is destroyed first, before the state and channels its
  // coroutines use.
  Root root;
  common::system::SystemSettings settings = settings_in(root.path);
  orv_app_lib::state::AppState state{4096, settings};
  orv_events::events::GlobalChannels channels = state.channels();
  std::optional<orv_entity::DatabaseConnection> db;
  orv_test::Runtime rt{3};
};

orv_bg::bg::WorkerOptions fast() {
  orv_bg::bg::WorkerOptions o;
  o.stored_period = 20ms;
  o.monitor_period = 20ms;
  o.trim_period = 20ms;
  // An hour is far beyond the length of a test, so the periodic sync stays out of the way while
  // the other passes run every 20 ms.
  o.sync_period = 1h;
  return o;
}

TEST_F(MaintenanceRun, StartHookClearingEventsAndShutdown) {
  // Only "guest" is missing; the recordable table is emptied either way.
  // Without RESERVED_ACCOUNT_PASSWORD its own password is generated under the root.
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  ASSERT_TRUE(
      orv_app_lib::db::user::create_user(orv_app_lib::db::user::generate_admin_user_model("Maint-admin-1"), *db));
  // A leftover row that the start hook has to remove; the wait for a count of zero below depends
  // on it having been there.
  ASSERT_TRUE(db->execute("INSERT INTO recordable (device_id, name, timestamp) VALUES (1, 'x', 1)"));

  BgWorker worker(state, fast());
  auto done = start(worker);
  ASSERT_TRUE(orv_test::eventually([&] { return count("recordable") == 0; }));
  // Polled separately, since an empty table does not yet mean that the guest account has been
  // written. Both the query result and the user inside it must be present.
  EXPECT_TRUE(orv_test::eventually([&] {
    auto g = orv_app_lib::db::user::get_user_by_name_from_db(*db, "guest");
    return g && *g;
  }));
  EXPECT_TRUE(fs::is_regular_file(settings.local_root() / orv_app_lib::db::user::kReservedGuestPasswordFile));
  EXPECT_FALSE(fs::exists(settings.local_root() / orv_app_lib::db::user::kReservedPasswordFile));

  // Clearing a user's values: the stored ones go first, so none come back.
  const auto u = UserId::user(4);
  store_user(state, u, "a", 1, 1);
  store_user(state, u, "b", 1, 1);
  ASSERT_TRUE(orv_test::eventually([&] { return state.user_recordables(u).user()->size() == 2; }));
  // When the clear arrives this value may still be waiting in the stored map or may already be a
  // row. It has to vanish in both cases, while "b" stays.
  store_user(state, u, "a", 2, 2);
  ASSERT_TRUE(channels.send(msg::ClearUserRecordableMessage{u, false, std::vector<std::string>{"a"}}));
  // Clearing a device's values clears its stored values first as well.
  store_device(state, u, 5, "ml", 1, 1);
  ASSERT_TRUE(orv_test::eventually([&] { return state.user_recordables(u).device()->size() == 1; }));
  store_device(state, u, 5, "ml", 2, 2);
  // Device 6 is not named in the message, so its value must survive and become the one device row
  // left.
  store_device(state, u, 6, "ml", 2, 2);
  orv_events::request::messages::ClearDeviceRecordablesMessage which;
  which.ids = std::vector<std::uint8_t>{5};
  ASSERT_TRUE(channels.send(msg::ClearDeviceRecordableMessage{u, which}));

  ASSERT_TRUE(orv_test::eventually([&] {
    auto rows = state.user_recordables(u);
    return rows.user()->size() == 1 && rows.device()->size() == 1;
  }));
  // The wait above can end early, because device 5's first row alone already makes the device
  // count 1. The pause lets late rows arrive before the exact checks.
  std::this_thread::sleep_for(100ms);  // several more passes
  auto rows = state.user_recordables(u);
  ASSERT_EQ(rows.user()->size(), 1u);
  EXPECT_EQ(rows.user()->front().name, "b");
  ASSERT_EQ(rows.device()->size(), 1u);
  EXPECT_EQ(rows.device()->front().device_id, 6);

  ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  store_user(state, u, "c", 3, 3);
  // Three stored periods, long enough for a worker still running to move "c" and raise the count
  // to 2.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(state.user_recordables(u).user()->size(), 1u) << "no pass after Shutdown";
}

// Sixteen users of 254 devices with values stored at every pass, and a
// publisher that waits for room sending a stream of kinds the worker does not
// serve, with a clear in the middle: the worker loses nothing (no lag) and
// the clear takes effect.
TEST_F(MaintenanceRun, AClearAmidAFloodOfOtherKindsTakesEffect) {
  orv_test::LogCapture log("orv_bg::bg", spdlog::level::err);
  auto options = fast();
  // The check on device 6 looks for the row of the very first pass, which trimming could remove.
  options.trim_period = 1h;  // every row stays
  BgWorker worker(state, options);
  auto done = start(worker);
  std::atomic<bool> filling{true};
  std::atomic<std::int64_t> stored{0};
  std::thread filler([&] {
    // The assignment runs after the loop body, so stored holds the number of the last complete
    // pass: 1 after the first, while ts is already 2.
    for (std::int64_t ts = 1; filling; stored = ts++) {
      for (std::uint64_t u = 1; u <= 16; ++u)
        for (int d = 1; d <= 254; ++d) store_device(state, UserId::user(u), static_cast<std::uint8_t>(d), "c", ts, 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  // A failed assertion below still stops and joins the filler.
  struct Join {
    std::atomic<bool>& filling;
    std::thread& t;
    // Destroying a thread that is still joinable ends the process. On the normal path the test has
    // joined it already, which is why joinable() is checked.
    ~Join() {
      filling = false;
      if (t.joinable()) t.join();
    }
  } join_filler{filling, filler};
  const auto u = UserId::user(3);
  ASSERT_TRUE(orv_test::eventually([&] { return !state.user_recordables(u).device()->empty(); }));
  std::atomic<bool> flooded{false};
  std::atomic<std::int64_t> cleared_after{0};  // the last pass stored before the clear
  boost::asio::co_spawn(
      rt.io(),
      [&, tx = channels.sender]() -> boost::asio::awaitable<void> {
        orv_events::request::messages::ClearDeviceRecordablesMessage which;
        which.ids = std::vector<std::uint8_t>{5};
        for (int i = 0; i < 60000; ++i) {
          // Waiting for room before each send keeps the publisher from overrunning the worker,
          // which would show up as lag in the log.
          if (!tx.has_room()) co_await orv_events::broadcast::async_wait_room(tx, boost::asio::use_awaitable);
          if (i == 30000) {
            // Read before the send, so every pass up to this number was completely stored when the
            // clear went out. Reading it afterwards could count a pass that the clear is not bound
            // to cover.
            cleared_after = stored.load();
            (void)tx.send(msg::ClearDeviceRecordableMessage{u, which});
          } else {
            (void)tx.send(msg::TxWebSocketMessage{u, "[\"x\",\"\"]"});
          }
        }
        flooded = true;
      },
      boost::asio::detached);
  // The deadline only catches a hang: a sanitizer build on a loaded machine
  // takes tens of seconds for what takes one otherwise.
  ASSERT_TRUE(orv_test::eventually([&] { return flooded.load(); }, 180s));
  // The filler must have stopped before the pause below, or new values would keep arriving while
  // the rows are examined.
  filling = false;
  filler.join();
  // What was stored for device 5 before the clear is gone; the others keep theirs.
  std::this_thread::sleep_for(100ms);  // the last stored values are moved
  std::map<std::uint8_t, std::int64_t> oldest;
  {
    const auto rows = state.user_recordables(u);
    // Rows are kept oldest first, so the first one met for a device carries its smallest timestamp
    // and later ones are skipped.
    for (const auto& r : *rows.device())
      if (r.device_id && !oldest.count(*r.device_id)) oldest[*r.device_id] = r.timestamp.value_or(-1);
  }
  // A device with no rows reads as 0 through operator[], which fails both checks. If the clear
  // went out after pass 40, device 5 must start at 41 or later, while device 6 still starts at 1.
  EXPECT_EQ(oldest[6], 1);
  // A pass under way at the clear may land either side of it.
  EXPECT_GT(oldest[5], cleared_after.load()) << "cleared after pass " << cleared_after.load();
  ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Checked once the worker has finished, so nothing it logs can come later.
  EXPECT_EQ(log.text().find("Lagged"), std::string::npos) << log.text().substr(0, 300);
}

TEST(MaintenanceStart, NoDatabaseEndsTheWorker) {
  auto s = common::system::SystemSettings::default_settings();
  // Directories cannot be created under /proc, even by root, so opening the database is bound to
  // fail. This test does without the fixture, whose setup needs a working database.
  s.root = "/proc/no-such-root";
  orv_app_lib::state::AppState st(64, s);
  orv_test::Runtime rt;
  BgWorker worker(st);
  auto done = boost::asio::co_spawn(rt.io(), worker.run(st.channels().sender), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the start only, so this tests the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(r.error().rfind("Unable to connect to database!", 0), 0u) << r.error();
}

}  // namespace

}  // namespace maintenance_test
