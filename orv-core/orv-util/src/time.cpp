/*
 * Reads the system clock in nanoseconds and turns UTC times into whole milliseconds or RFC 3339
 * text.
 */
#include "orv_util/time.hpp"

#include <cstdio>

namespace orv_util::time {

using namespace std::chrono;

DateTimeUtc now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// Flooring rounds toward the past, so 1 ns before the epoch gives -1, not 0.
std::int64_t to_millis(DateTimeUtc t) { return floor<milliseconds>(t).time_since_epoch().count(); }

std::int64_t timestamp_utc_millis() { return to_millis(now()); }

std::string to_rfc3339(DateTimeUtc t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(t - day)};
  const auto ns = static_cast<long>(hms.subseconds().count());
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                        static_cast<long>(hms.seconds().count()));
  // The fraction takes the fewest of three, six or nine digits that lose nothing: 5000000 ns
  // prints .005, 5000 ns prints .000005, and a whole second prints no fraction.
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%03ld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06ld", ns / 1000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - n, ".%09ld", ns);
    }
  }
  std::snprintf(buf + n, sizeof buf - n, "Z");
  return buf;
}

}  // namespace orv_util::time
