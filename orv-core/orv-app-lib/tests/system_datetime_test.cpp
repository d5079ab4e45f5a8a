/*
 * Covers the path from a received date to the system clock: the fields are checked and formatted,
 * a command sets the clock, and the success is recorded, which decides when the next ping is due.
 * The tests pass in a clock they move by hand and a runner that records commands and returns
 * queued results, so elapsed time and command failures are under their control. The last test
 * checks the system status, whose update and build parts have separate locks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json/json.hpp"
#include "orv_app_lib/system/datetime.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_test/recording_runner.hpp"

namespace system_datetime_test {

namespace {

using namespace std::chrono_literals;
using orv_app_lib::system::datetime::Datetime;
using orv_app_lib::system::datetime::MonotonicClock;
using orv_app_lib::system::datetime::SyncPeriods;
using orv_app_lib::system::datetime::TimeSync;
using orv_app_lib::system::datetime::TimeSyncState;
using orv_test::RecordingRunner;

class FakeClock final : public MonotonicClock {
 public:
  time_point now() const override { return t; }
  // Starts well above zero, so that subtracting up to 43201 seconds, about 12 hours, still gives a
  // time after the clock's zero.
  time_point t = time_point(std::chrono::hours(1000));
};

// The text field is given a date that differs from the numbers, so a result taken from the text
// instead of the numeric fields would fail the comparison.
Datetime dt(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi, std::uint32_t s) {
  Datetime x;
  x.datetime = "1999-01-01 00:00:00";  // never used
  x.year = y;
  x.month = mo;
  x.day = d;
  x.hour = h;
  x.minute = mi;
  x.second = s;
  return x;
}

TEST(Datetime, TextAndValidity) {
  struct Case {
    Datetime d;
    std::optional<std::string> text;
  };
  // An impossible date or time gives no text at all; it is not rolled over to the next day or
  // minute. Second 60 is refused too, and the year 987 is padded to four digits.
  const std::vector<Case> cases = {
      {dt(2024, 2, 29, 23, 59, 59), "2024-02-29 23:59:59"},
      {dt(2023, 2, 29, 0, 0, 0), std::nullopt},
      {dt(2024, 2, 30, 0, 0, 0), std::nullopt},
      {dt(2024, 1, 1, 0, 0, 60), std::nullopt},
      {dt(2024, 1, 1, 24, 0, 0), std::nullopt},
      {dt(2024, 13, 1, 0, 0, 0), std::nullopt},
      {dt(987, 7, 4, 5, 6, 7), "0987-07-04 05:06:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.as_string(), c.text) << c.d.year << "-" << c.d.month << "-" << c.d.day;

  const auto from = Datetime::from(std::chrono::sys_days(std::chrono::year(2021) / 3 / 4) + 5h + 6min + 7s);
  EXPECT_EQ(common::json::to_string(from),
            R"({"datetime":"2021-03-04 05:06:07","year":2021,"month":3,"day":4,"hour":5,"minute":6,"second":7})");
  // Minute and second are missing here, which is an error, while the unknown key in the next text
  // is ignored.
  EXPECT_FALSE(common::json::from_str<Datetime>(R"({"datetime":"x","year":2021,"month":3,"day":4,"hour":5})"));
  EXPECT_TRUE(common::json::from_str<Datetime>(
      R"({"datetime":"x","year":2021,"month":3,"day":4,"hour":5,"minute":6,"second":7,"extra":1})"));
}

TEST(TimeSync, DueRule) {
  FakeClock clock;
  const auto now = clock.t;
  const SyncPeriods defaults;
  const SyncPeriods custom{3600s, 120s};
  struct Case {
    SyncPeriods p;
    std::optional<std::chrono::seconds> success_ago, try_ago;
    bool due;
  };
  // Without a success a ping is due at every check. After one it is due when more than the
  // interval has passed: with the default of 43200 s, 43200 is not yet due and 43201 is. Inside
  // the interval a recorded try brings it forward once the retry period is over: with 120 s, a try
  // 180 s ago is due and one 60 s ago is not. The last row shows that a passed interval counts
  // even when the last try was 1 s ago.
  const std::vector<Case> cases = {
      {defaults, std::nullopt, std::nullopt, true},
      {defaults, std::nullopt, 1s, true},  // before the first success, every check
      {defaults, 43201s, std::nullopt, true},
      {defaults, 43200s, std::nullopt, false},
      {custom, 1800s, 180s, true},
      {custom, 1800s, 60s, false},
      {custom, 3601s, 1s, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TimeSyncState s;
    if (cases[i].success_ago) s.last_update = now - *cases[i].success_ago;
    if (cases[i].try_ago) s.last_try = now - *cases[i].try_ago;
    EXPECT_EQ(s.should_ping(cases[i].p.interval, cases[i].p.retry, now), cases[i].due) << i;
  }

  common::system::SystemSettings settings;
  settings.settings.app.emplace();
  // Settings are in minutes and periods in seconds: 60 becomes 3600 and 2 becomes 120.
  settings.settings.app->time_sync_interval_min = 60;
  settings.settings.app->time_sync_retry_min = 2;
  EXPECT_EQ(SyncPeriods::from(settings).interval, 3600s);
  EXPECT_EQ(SyncPeriods::from(settings).retry, 120s);
  // Without the app section the default interval applies.
  settings.settings.app.reset();
  EXPECT_EQ(SyncPeriods::from(settings).interval, 43200s);
}

TEST(TimeSync, ClockCommandAndRecording) {
  auto clock = std::make_shared<FakeClock>();
  RecordingRunner runner;
  TimeSync sync(clock);
  const auto good = dt(2024, 5, 6, 7, 8, 9);

  // Off the appliance nothing runs and nothing is validated.
  EXPECT_TRUE(orv_app_lib::system::datetime::update_system_time(dt(2024, 2, 30, 0, 0, 0), false, runner));
  EXPECT_TRUE(runner.calls().empty());

  // On the appliance 30 February is refused before the runner is reached, so no command is
  // recorded.
  auto bad = orv_app_lib::system::datetime::record_time_sync_update(dt(2024, 2, 30, 0, 0, 0), true, runner, sync);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid datetime.");
  EXPECT_TRUE(runner.calls().empty());

  // The command starts but exits with 1, which counts as a failure: no success is recorded and the
  // earlier try stays in place.
  runner.push_output("", 1, "date: cannot set date");
  sync.record_try();
  EXPECT_FALSE(orv_app_lib::system::datetime::record_time_sync_update(good, true, runner, sync));
  EXPECT_FALSE(sync.state().last_update);
  EXPECT_TRUE(sync.state().last_try);

  // Here the command cannot even be started, which must fail in the same way as a bad exit code.
  runner.push(orv_util::err(orv_util::command::Error{orv_util::command::Error::Kind::Start, ENOENT}));
  EXPECT_FALSE(orv_app_lib::system::datetime::record_time_sync_update(good, true, runner, sync));

  EXPECT_TRUE(orv_app_lib::system::datetime::record_time_sync_update(good, true, runner, sync));
  EXPECT_EQ(sync.state().last_update, clock->t);
  EXPECT_FALSE(sync.state().last_try);
  // The two failed commands were recorded as well, so the successful one is the third. The Z at
  // the end makes date read the text as UTC, whatever the machine's time zone.
  const std::vector<std::string> argv = {"/usr/bin/sudo", "date", "-s", "2024-05-06 07:08:09Z"};
  ASSERT_EQ(runner.argvs().size(), 3u);
  EXPECT_EQ(runner.argvs()[2], argv);
  EXPECT_FALSE(sync.should_ping({}));
  // One second more than the default interval since the success, so the ping is due again.
  clock->t += 43201s;
  EXPECT_TRUE(sync.should_ping({}));
}

TEST(Status, JsonFormAndSeparateLocks) {
  orv_app_lib::system::status::Status status;
  EXPECT_EQ(common::json::dump(status.to_json()), R"({"application_update":null,"build_info":null})");
  status.assign_build_info({"1.2.3", "abc123"});
  {
    // Holds the update part until the block ends. The dump after the block reads that part too, so
    // the guard must be gone by then.
    auto u = status.application_update_mut();
    *u = common::fs::app::AppUpdateStatus{};
    (*u)->messages.push_back("started");
    // The build information is readable while the update part is held.
    std::optional<orv_app_lib::system::status::BuildInfo> seen;
    // Read from a second thread because this one holds the guard. If both parts shared a lock, the
    // join would never return.
    std::thread([&] { seen = status.build_info(); }).join();
    EXPECT_EQ(seen->git_version, "abc123");
  }
  EXPECT_EQ(common::json::dump(status.to_json()),
            R"({"application_update":{"messages":["started"],"pct_done":0.0,"error":null},)"
            R"("build_info":{"version":"1.2.3","git_version":"abc123"}})");
}

}  // namespace

}  // namespace system_datetime_test
