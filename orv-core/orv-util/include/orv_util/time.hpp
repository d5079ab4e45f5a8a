#pragma once
// Current time as a UTC date-time or as milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>
#include <string>

namespace orv_util::time {

// A UTC date-time with nanosecond precision.
using DateTimeUtc = std::chrono::sys_time<std::chrono::nanoseconds>;

DateTimeUtc now();

// Milliseconds since 1970-01-01T00:00:00Z, rounded down.
std::int64_t timestamp_utc_millis();
std::int64_t to_millis(DateTimeUtc t);

// RFC 3339 text in UTC ending in "Z", with 0, 3, 6 or 9 fractional digits,
// as few as represent the value exactly ("2024-05-01T12:00:00.250Z").
std::string to_rfc3339(DateTimeUtc t);

}  // namespace orv_util::time
