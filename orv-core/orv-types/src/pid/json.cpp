/*
 * Converts controllers and their creation requests to and from JSON. Instants belong to a
 * process-local Clock, so they are written as wall-clock milliseconds and shifted back on reading.
 * The codecs' write functions cannot fail, so the to_json functions test the instants beforehand.
 * Requests pass through RequestedPidCodec, which decodes them and then checks their numbers; the
 * small codecs at the end serve the field types.
 */
#include "orv_types/pid/json.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

namespace orv_types::pid {
namespace {

using common::json::Error;
using common::json::Json;
using common::json::Result;

const Error kInvalidTime{"invalid system time"};

// Covers both instants that a Pid holds. Without this test a time that cannot be expressed would
// be written as 0 by the Instant codec.
bool instants_ok(const Pid& p) {
  if (p.last_tick && !instant_to_millis(*p.last_tick)) return false;
  if (p.last_output && !instant_to_millis(p.last_output->ticks)) return false;
  return true;
}

// A pair [a, b] of two elements read with the given readers.
template <class A, class B>
Result<std::pair<A, B>> read_pair(const Json& v, std::string_view expecting) {
  const std::string with = std::string(expecting) + " with 2 elements";
  if (!v.is_array()) return orv_util::err(Error::invalid_type(common::json::describe(v), expecting));
  if (v.size() < 1) return orv_util::err(Error::invalid_length(v.size(), with));
  // Elements are decoded before the length is fully checked, which decides the error: a wrong
  // first element is reported even if the second is missing, and [1, 2, 3] fails at the end for
  // its length.
  auto a = common::json::Codec<A>::read(v[0]);
  if (!a) return orv_util::err(std::move(a).error());
  if (v.size() < 2) return orv_util::err(Error::invalid_length(v.size(), with));
  auto b = common::json::Codec<B>::read(v[1]);
  if (!b) return orv_util::err(std::move(b).error());
  if (v.size() > 2) return orv_util::err(Error::invalid_length(v.size(), "fewer elements in array"));
  return std::make_pair(std::move(a).value(), std::move(b).value());
}

}  // namespace

// Takes the age of the instant on Clock and subtracts it from the wall time. With Clock at 5 s,
// the instant at 3 s and the wall at 1000 s, the result is 998000. Empty when a step overflows or
// the time lies before the epoch.
std::optional<std::int64_t> instant_to_millis(Instant i) {
  using namespace std::chrono;
  const std::int64_t now_ns = duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
  const std::int64_t then_ns = duration_cast<nanoseconds>(i.time_since_epoch()).count();
  const std::int64_t wall_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t elapsed = 0, at = 0;
  if (__builtin_sub_overflow(now_ns, then_ns, &elapsed) || __builtin_sub_overflow(wall_ns, elapsed, &at) || at < 0)
    return std::nullopt;
  return at / 1'000'000;
}

// Reverse of instant_to_millis: 998000 with the wall at 1000 s is 2 s ago, so with Clock at 5 s
// the result is 3 s. A change of the wall clock between writing and reading shifts the instant by
// the same amount.
Instant millis_to_instant(std::int64_t ms) {
  using namespace std::chrono;
  const std::int64_t now_ns = duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
  const std::int64_t wall_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t ms_ns = 0, ago = 0, at = 0;
  // Far-off times saturate instead of wrapping.
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ms_ns) || __builtin_sub_overflow(wall_ns, ms_ns, &ago) ||
      __builtin_sub_overflow(now_ns, ago, &at))
    return ms < 0 ? Instant::min() : Instant::max();
  return Instant(duration_cast<Clock::duration>(nanoseconds(at)));
}

// The time of the last output is not carried over. Without a last output, lo, lp, li and ld keep
// their initial values.
CompactPid CompactPid::from(const Pid& p) {
  CompactPid c;
  c.e = p.enabled;
  c.lt = p.last_tick;
  c.sp = p.setpoint;
  c.i = p.last_input;
  if (p.last_output) {
    c.lo = p.last_output->output;
    c.lp = p.last_output->p;
    c.li = p.last_output->i;
    c.ld = p.last_output->d;
  }
  c.a = p.active_schedule;
  c.it = p.integral_term;
  return c;
}

Result<Json> to_json(const Pid& p) {
  if (!instants_ok(p)) return orv_util::err(kInvalidTime);
  return common::json::to_value(p);
}

Result<Json> to_json(const Controller& c) {
  if (!instants_ok(c.pid)) return orv_util::err(kInvalidTime);
  return common::json::to_value(c);
}

Result<Json> to_json(const CompactPid& p) {
  // last_tick is the one instant that the compact form keeps, so it is the only one to test.
  if (p.lt && !instant_to_millis(*p.lt)) return orv_util::err(kInvalidTime);
  return common::json::to_value(p);
}

// One controller with an invalid time fails the whole map; no partial result is returned.
Result<Json> to_json(const std::map<std::uint16_t, Controller>& list) {
  for (const auto& [id, c] : list)
    if (!instants_ok(c.pid)) return orv_util::err(kInvalidTime);
  return common::json::to_value(list);
}

namespace {

// The numbers of a request, checked in place (see RequestedPidCodec).
struct RequestCheck {
  // Holds the first failure. Later calls to number return at once, so tuning can run through all
  // its fields without testing after each.
  std::optional<Error> failure;

  void number(std::string_view key, double& v, bool bounded = true) {
    if (failure) return;
    // Negative zero equals 0.0, so this turns it into plain zero. It also applies to values that
    // are not bounded.
    if (v == 0.0) v = 0.0;
    // Values must fit a float: 1e39 is finite as a double but above the float maximum of about
    // 3.4e38, so it is refused. NaN fails isfinite.
    if (!bounded || (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max())) return;
    failure = Error::invalid_value(
        common::json::describe(Json(v)),
        "`" + std::string(key) + "` finite and at most " +
            common::json::dump(Json(static_cast<double>(std::numeric_limits<float>::max()))) + " in size");
  }
  void number(std::string_view key, std::optional<double>& v, bool bounded = true) {
    if (v) number(key, *v, bounded);
  }
  void bounds(std::string_view key, std::optional<Bounds>& b) {
    if (!b) return;
    // Both ends are reported under the same key, so the message names the pair and not the side.
    number(key, b->lower);
    number(key, b->upper);
  }
  void option(std::string_view key, std::optional<SettableOption>& o) {
    if (o) number(key, o->value);
  }
  void tuning(CreateControllerData& c) {
    using C = CreateControllerData;
    each_field<std::optional<Bounds>>(c, {{"process", &C::process}, {"error", &C::error}, {"control", &C::control}},
                                      [&](std::string_view k, auto& v) { bounds(k, v); });
    each_field<std::optional<double>>(
        c, {{"bias", &C::bias}, {"kp", &C::kp}, {"ki", &C::ki}, {"kd", &C::kd}, {"setpoint_range", &C::setpoint_range}},
        [&](std::string_view k, auto& v) { number(k, v); });
    // Clamped when used.
    number("linearity", c.linearity, false);
    number("beta", c.beta, false);
    each_field<std::optional<SettableOption>>(c,
                                              {{"p_limit", &C::p_limit},
                                               {"i_limit", &C::i_limit},
                                               {"d_limit", &C::d_limit},
                                               {"delta_limit", &C::delta_limit},
                                               {"integral_valid", &C::integral_valid},
                                               {"dead_zone", &C::dead_zone}},
                                              [&](std::string_view k, auto& v) { option(k, v); });
  }
  // Calls `f(key, field)` for each (key, member) of a tuning set.
  template <class M, class F>
  static void each_field(CreateControllerData& c,
                         std::initializer_list<std::pair<std::string_view, M CreateControllerData::*>> fields, F&& f) {
    // The member pointers let one loop serve all fields of a type, while each key stays next to
    // its member for the error text.
    for (const auto& [key, m] : fields) f(key, c.*m);
  }
};

}  // namespace

// Stricter reader for data that comes in as a request. The checks also normalize zeros inside `d`,
// so it is the adjusted data that is returned. If several numbers are bad, the first one checked
// is reported.
Result<CreatePidData> RequestedPidCodec::read(const Json& v) {
  auto d = common::json::Codec<CreatePidData>::read(v);
  if (!d) return d;
  RequestCheck check;
  check.number("setpoint", d->setpoint);
  check.number("integral_term", d->integral_term);
  if (d->output_limits) {
    check.number("output_limits", d->output_limits->first);
    check.number("output_limits", d->output_limits->second);
  }
  // Both the schedule and its entries are optional; empty entries are passed over.
  if (d->schedule)
    for (auto& entry : *d->schedule)
      if (entry) check.tuning(*entry);
  if (check.failure) return orv_util::err(std::move(*check.failure));
  return d;
}

// Writing applies no checks and gives the same form as the plain CreatePidData codec.
Json RequestedPidCodec::write(const CreatePidData& d, const common::json::WriteOptions& o) {
  return common::json::detail::write_with<common::json::Codec<CreatePidData>>(d, o);
}

}  // namespace orv_types::pid

namespace common::json {

using orv_types::pid::Bounds;
using orv_types::pid::Instant;
using orv_types::pid::OutputLimits;
using orv_types::pid::SettableOption;

// Any 64-bit integer is accepted, since far-off times saturate in millis_to_instant.
Result<Instant> Codec<Instant>::read(const Json& v) {
  auto ms = Codec<std::int64_t>::read(v);
  if (!ms) return orv_util::err(std::move(ms).error());
  return orv_types::pid::millis_to_instant(*ms);
}

// The fallback 0 hides a time that cannot be expressed, so callers that need the error go through
// to_json.
Json Codec<Instant>::write(Instant i) { return Json(orv_types::pid::instant_to_millis(i).value_or(0)); }

Result<std::chrono::nanoseconds> Codec<std::chrono::nanoseconds>::read(const Json& v) {
  if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "struct Duration"));
  auto secs = v.find("secs");
  if (secs == v.end()) return orv_util::err(Error::missing_field("secs"));
  auto nanos = v.find("nanos");
  if (nanos == v.end()) return orv_util::err(Error::missing_field("nanos"));
  auto s = Codec<std::uint64_t>::read(*secs);
  if (!s) return orv_util::err(std::move(s).error());
  auto n = Codec<std::uint32_t>::read(*nanos);
  if (!n) return orv_util::err(std::move(n).error());
  // Durations beyond the 64-bit nanosecond range are refused rather than wrapped.
  constexpr std::uint64_t kMaxSecs = 9'223'372'035ULL;
  // The signed 64-bit limit is about 9223372036.85 s. Stopping one whole second earlier leaves
  // room for the largest nanosecond part, so the sum below cannot overflow.
  if (*s > kMaxSecs || *n >= 1'000'000'000U) return orv_util::err(Error::invalid_value(describe(v), "a duration"));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*s) * 1'000'000'000LL + *n);
}

// Negative durations become zero because both parts are written unsigned. 1.5 s is written as secs
// 1 and nanos 500000000.
Json Codec<std::chrono::nanoseconds>::write(std::chrono::nanoseconds d) {
  const auto n = d.count() < 0 ? 0 : d.count();
  Json out = Json::object();
  out["secs"] = static_cast<std::uint64_t>(n / 1'000'000'000LL);
  out["nanos"] = static_cast<std::uint32_t>(n % 1'000'000'000LL);
  return out;
}

// Both numbers are required and their order is not checked, so a lower bound above the upper one
// is read as it stands.
Result<Bounds> Codec<Bounds>::read(const Json& v) {
  auto p = orv_types::pid::read_pair<double, double>(v, "tuple struct Bounds");
  if (!p) return orv_util::err(std::move(p).error());
  return Bounds{p->first, p->second};
}

Json Codec<Bounds>::write(const Bounds& b) { return Json::array({b.lower, b.upper}); }

// Each side is optional by itself, so a limit can be given for one direction alone.
Result<OutputLimits> Codec<OutputLimits>::read(const Json& v) {
  return orv_types::pid::read_pair<std::optional<double>, std::optional<double>>(v, "a tuple of size 2");
}

Json Codec<OutputLimits>::write(const OutputLimits& l) { return Json::array({to_value(l.first), to_value(l.second)}); }

// The array must have both elements, although either may hold an empty value.
Result<SettableOption> Codec<SettableOption>::read(const Json& v) {
  auto p = orv_types::pid::read_pair<std::optional<double>, std::optional<bool>>(v, "tuple struct SettableOption");
  if (!p) return orv_util::err(std::move(p).error());
  return SettableOption{p->first, p->second};
}

Json Codec<SettableOption>::write(const SettableOption& o) {
  return Json::array({to_value(o.value), to_value(o.clear)});
}

}  // namespace common::json
