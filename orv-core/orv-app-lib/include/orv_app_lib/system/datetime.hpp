#pragma once
// The date-time record exchanged with browsers and the time server, the
// bookkeeping of clock synchronisation and the operation that sets the clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::system::datetime {

// A UTC date and time; the numeric fields are authoritative.
struct Datetime {
  // The route body, read once in the .cpp.
  static orv_util::Result<Datetime, std::string> from_json(std::string_view text);
  std::string datetime;  // "%Y-%m-%d %H:%M:%S"
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;

  static Datetime now();
  static Datetime from(std::chrono::sys_seconds t);
  // The text form of the numeric fields, or none when they name no moment.
  std::optional<std::string> as_string() const;
  bool operator==(const Datetime&) const = default;
};

// Monotonic time, replaceable in tests.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

std::shared_ptr<const MonotonicClock> steady_clock();

struct TimeSyncState {
  std::optional<MonotonicClock::time_point> last_update;  // last success
  std::optional<MonotonicClock::time_point> last_try;     // last failure since then

  // Due without a success, once the interval has passed since it, or once
  // the retry period has passed since the last failed try.
  bool should_ping(std::chrono::seconds interval, std::chrono::seconds retry, MonotonicClock::time_point now) const;
  std::string debug(MonotonicClock::time_point now) const;
};

// The interval and retry period from the `app` settings (minutes), else
// 12 hours and 5 minutes.
struct SyncPeriods {
  std::chrono::seconds interval{43200};
  std::chrono::seconds retry{300};
  static SyncPeriods from(const common::system::SystemSettings& s);
};

// The synchronisation state behind its own lock.
class TimeSync {
 public:
  explicit TimeSync(std::shared_ptr<const MonotonicClock> clock = steady_clock()) : clock_(std::move(clock)) {}

  bool should_ping(const SyncPeriods& p) const;
  void record_update();
  void record_try();
  TimeSyncState state() const;
  std::string debug() const;

 private:
  std::shared_ptr<const MonotonicClock> clock_;
  mutable std::shared_mutex m_;
  TimeSyncState state_;
};

// Sets the operating-system clock on the appliance (`rpi`), through
// "/usr/bin/sudo date -s <text>Z"; elsewhere succeeds without effect. A
// program that cannot start or ends unsuccessfully is an error.
orv_util::Status<error::Error> update_system_time(const Datetime& d, bool rpi,
                                                  orv_util::command::CommandRunner& runner);

// Sets the clock from a time server's answer and, on success only, records
// the synchronisation.
orv_util::Status<error::Error> record_time_sync_update(const Datetime& d, bool rpi,
                                                       orv_util::command::CommandRunner& runner, TimeSync& sync);

}  // namespace orv_app_lib::system::datetime

template <>
struct common::json::Record<orv_app_lib::system::datetime::Datetime> {
  using T = orv_app_lib::system::datetime::Datetime;
  static constexpr std::string_view name = "Datetime";
  static constexpr auto fields = std::make_tuple(
      field("datetime", &T::datetime), field("year", &T::year), field("month", &T::month), field("day", &T::day),
      field("hour", &T::hour), field("minute", &T::minute), field("second", &T::second));
};
