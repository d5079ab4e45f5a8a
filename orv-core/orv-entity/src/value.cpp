/*
 * Converts timestamps between nanosecond instants and text, and JSON values to text with sorted
 * keys. Database text ends in +00:00, JSON text comes from to_rfc3339, and parse_timestamp reads
 * both forms. The JSON helpers first check whether the keys are already in order and rebuild the
 * value only when they are not.
 */
#include "orv_entity/value.hpp"

#include <algorithm>
#include <cstdio>

#include "common/json/json.hpp"

#include "orv_util/time.hpp"

namespace orv_entity {
namespace {

std::string timestamp_text(Timestamp t, const char* zone) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day below is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto tod = t - day;  // nanoseconds into the day
  const auto ns = tod.count();
  const long long secs = ns / 1'000'000'000;
  const long long frac = ns % 1'000'000'000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  // Writes the fraction with 3, 6 or 9 digits, whichever is the shortest that loses nothing:
  // 500,000,000 ns gives .500 and 1,500 ns gives .000001500. A zero fraction is left out.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", frac / 1'000);
    else
      n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", frac);
  }
  std::string out(buf, n);
  out += zone;
  return out;
}

// Reads exactly `count` decimal digits and leaves `out` untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string timestamp_db_text(Timestamp t) { return timestamp_text(t, "+00:00"); }
std::string timestamp_json_text(Timestamp t) { return orv_util::time::to_rfc3339(t); }

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The length test must come before the direct index reads that follow it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // A second of 60 is accepted and rolls over into the next minute in the sum at the end.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" leaves 25 with two digits read, and seven more zeros make
    // 250,000,000.
    for (; n < 9; ++n) frac *= 10;
  }
  long long offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Minutes east of UTC, subtracted at the end: 16:07 at +02:00 is 120 minutes and becomes
    // 14:07.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Catches dates that are well formed but do not exist, such as month 13 or February 30.
  if (!ymd.ok()) return std::nullopt;
  const auto day_start = sys_days{ymd};
  // Outside the representable range of nanosecond instants.
  if (y < 1678 || y > 2261) return std::nullopt;
  return Timestamp{day_start} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac} - minutes{offset_min};
}

namespace {
// Goes through arrays and nested objects as well, since one unsorted object deep inside is enough
// to need sorting.
bool keys_sorted(const Json& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), keys_sorted);
  if (!v.is_object()) return true;
  const std::string* prev = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (prev && !(*prev < it.key())) return false;
    if (!keys_sorted(it.value())) return false;
    prev = &it.key();
  }
  return true;
}
}  // namespace

Json sorted_json(Json v) {
  if (keys_sorted(v)) return v;
  return common::json::sort_keys(v);
}

std::string json_db_text(const Json& v) {
  if (keys_sorted(v)) return common::json::dump(v);
  return common::json::dump(common::json::sort_keys(v));
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

}  // namespace orv_entity
