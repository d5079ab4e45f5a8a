/*
 * Turns times into calendar fields and text, decides when the time server is due for a ping, and
 * sets the machine's clock. Due times are measured on a monotonic clock, so setting the system
 * clock does not disturb them. A sync update is checked first, then applied to the clock where
 * that is asked for, and only then recorded as a success.
 */
#include "orv_app_lib/system/datetime.hpp"

#include "orv_app_lib/web/json_body.hpp"

#include <cstdio>
#include <mutex>

namespace orv_app_lib::system::datetime {

namespace chr = std::chrono;

Datetime Datetime::from(chr::sys_seconds t) {
  // Floor, not truncation, keeps times before 1970 right: one second before the epoch falls on
  // 1969-12-31 at 23:59:59, not on a negative time of day.
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss hms{t - days};
  Datetime d;
  d.year = static_cast<int>(ymd.year());
  d.month = static_cast<unsigned>(ymd.month());
  d.day = static_cast<unsigned>(ymd.day());
  d.hour = static_cast<std::uint32_t>(hms.hours().count());
  d.minute = static_cast<std::uint32_t>(hms.minutes().count());
  d.second = static_cast<std::uint32_t>(hms.seconds().count());
  d.datetime = d.as_string().value_or("");
  return d;
}

Datetime Datetime::now() { return from(chr::floor<chr::seconds>(chr::system_clock::now())); }

std::optional<std::string> Datetime::as_string() const {
  const chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  // Refuses dates that do not exist, such as 2023-02-30, and a leap second written as 60. The year
  // limits keep the text to four digits and a possible sign.
  if (year < -9999 || year > 9999 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
  return std::string(buf);
}

namespace {
class Steady final : public MonotonicClock {
 public:
  time_point now() const override { return chr::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const MonotonicClock> steady_clock() {
  static const auto c = std::make_shared<const Steady>();
  return c;
}

// Without any update a ping is always due. After that it is due once the interval has passed, or
// earlier if a try was recorded since the update and the retry period has passed. With an interval
// of 60 minutes and a retry of 5, an update at 0 and a try at 10 give false at 14 and true at 16.
// Exactly at a limit the answer is still false.
bool TimeSyncState::should_ping(chr::seconds interval, chr::seconds retry, MonotonicClock::time_point now) const {
  if (!last_update) return true;
  if (now - *last_update > interval) return true;
  if (!last_try) return false;
  return now - *last_try > retry;
}

std::string TimeSyncState::debug(MonotonicClock::time_point now) const {
  auto ago = [&](const std::optional<MonotonicClock::time_point>& t) {
    if (!t) return std::string("None");
    return "Some(" + std::to_string(chr::duration_cast<chr::milliseconds>(now - *t).count()) + " ms ago)";
  };
  return "TimeSyncState { last_update: " + ago(last_update) + ", last_try: " + ago(last_try) + " }";
}

SyncPeriods SyncPeriods::from(const common::system::SystemSettings& s) {
  SyncPeriods p;
  if (const auto& app = s.settings.app) {
    // Settings are in minutes: 15 becomes 900 seconds. A missing value keeps the default period.
    if (app->time_sync_interval_min) p.interval = chr::seconds(*app->time_sync_interval_min * 60);
    if (app->time_sync_retry_min) p.retry = chr::seconds(*app->time_sync_retry_min * 60);
  }
  return p;
}

bool TimeSync::should_ping(const SyncPeriods& p) const {
  std::shared_lock lock(m_);
  return state_.should_ping(p.interval, p.retry, clock_->now());
}

void TimeSync::record_update() {
  // The clock is read before the lock is requested, so waiting for the lock does not shift the
  // recorded time.
  const auto now = clock_->now();
  std::unique_lock lock(m_);
  state_.last_update = now;
  // Ends the retry phase: until another try is recorded, only the interval counts.
  state_.last_try.reset();
}

void TimeSync::record_try() {
  const auto now = clock_->now();
  std::unique_lock lock(m_);
  state_.last_try = now;
}

TimeSyncState TimeSync::state() const {
  std::shared_lock lock(m_);
  return state_;
}

std::string TimeSync::debug() const { return state().debug(clock_->now()); }

orv_util::Status<error::Error> update_system_time(const Datetime& d, bool rpi,
                                                  orv_util::command::CommandRunner& runner) {
  // On other machines the clock is left alone and the call succeeds, without looking at the date.
  if (!rpi) return orv_util::Ok{};
  const auto text = d.as_string();
  if (!text) return orv_util::err(error::Error::other("Invalid datetime."));
  orv_util::command::Invocation inv;
  // The trailing Z marks the text as UTC; without it date would read it in the machine's local
  // time zone.
  inv.argv = {"/usr/bin/sudo", "date", "-s", *text + "Z"};
  inv.timeout = chr::seconds(10);
  auto out = runner.run(inv);
  if (!out) {
    // A timeout gets its own message, while other failures to run the command keep the system's
    // error number.
    if (out.error().kind == orv_util::command::Error::Kind::TimedOut)
      return orv_util::err(error::Error::other("setting the clock timed out"));
    return orv_util::err(error::Error::io(std::error_code(out.error().os_errno, std::generic_category())));
  }
  if (!out->success()) return orv_util::err(error::Error::other("setting the clock failed: " + out->status_text()));
  return orv_util::Ok{};
}

orv_util::Status<error::Error> record_time_sync_update(const Datetime& d, bool rpi,
                                                       orv_util::command::CommandRunner& runner, TimeSync& sync) {
  // A record that names no real time is never a success, on any machine.
  if (!d.as_string()) return orv_util::err(error::Error::other("Invalid datetime."));
  // A failed clock change returns here, so the sync is not recorded and stays as due as it was.
  ORV_TRY(update_system_time(d, rpi, runner));
  sync.record_update();
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::system::datetime

namespace orv_app_lib::system::datetime {

orv_util::Result<Datetime, std::string> Datetime::from_json(std::string_view text) {
  return web::read_json_body<Datetime>(text);
}

}  // namespace orv_app_lib::system::datetime
