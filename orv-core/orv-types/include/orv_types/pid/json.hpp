/*
 * Gives PID controllers, their run state and their requests a JSON form. Values with a shape of
 * their own (instants, durations, ranges, limit pairs) have a Codec, while plain structs have a
 * Record that pairs each key with a member, so a registry entry is written by nesting one table in
 * the next. Controllers and run states are meant to go out through the checked to_json functions,
 * because an instant can be impossible to write and a codec's write cannot say so. Requests come
 * in through RequestedPidCodec, which adds limits on the numbers to the plain table of
 * CreatePidData.
 */
#pragma once
// JSON forms of PID controllers, their requests and accessors.

#include <cstdint>
#include <map>
#include <optional>

#include "common/json/json.hpp"
#include "orv_types/pid/accessor.hpp"
#include "orv_types/pid/pid.hpp"

namespace orv_types::pid {

// Whole milliseconds since the Unix epoch of a monotonic instant (wall clock
// now minus the time elapsed since it); none when that lies before 1970.
std::optional<std::int64_t> instant_to_millis(Instant i);
// Counterpart of instant_to_millis. A steady clock counts from an unspecified start, so its raw
// count means nothing to another process and the wall clock is used as the common base: with the
// wall clock at 1700000010000 ms, an instant 5 s old is written as 1700000005000. Because the base
// is the wall clock at the time of the call, setting that clock between two conversions shifts the
// result.
Instant millis_to_instant(std::int64_t ms);

// The run state of one controller in short keys.
struct CompactPid {
  // Each member name is repeated as the key text in the CompactPid table below. When renaming a
  // member, keep the key text as it is unless readers of the JSON change too.
  bool e = false;
  // The one instant in this struct, and so the one member that can make the checked writer fail.
  std::optional<Instant> lt;
  double sp = 0;
  std::optional<double> i;
  // Optional, so that a value not yet known stays distinct from a real 0.
  std::optional<double> lo, lp, li, ld;
  std::optional<std::size_t> a;
  double it = 0;

  // The result holds plain values, so it is a snapshot: later changes to `p` do not reach it.
  static CompactPid from(const Pid& p);
};

// Writers that fail with "invalid system time" for an instant before 1970.
common::json::Result<common::json::Json> to_json(const Controller& c);
// Two members carry instants here: `last_tick`, and `ticks` inside `last_output`.
common::json::Result<common::json::Json> to_json(const Pid& p);
common::json::Result<common::json::Json> to_json(const CompactPid& p);
// There is one result for the whole map, so a single controller with an unwritable instant costs
// the caller the complete list.
common::json::Result<common::json::Json> to_json(const std::map<std::uint16_t, Controller>& list);

}  // namespace orv_types::pid

// Instant is an alias of the steady clock's time point, so this codec applies to every such time
// point in the program. Like the other specialisations here, it must be declared before code first
// needs it.
template <>
struct common::json::Codec<orv_types::pid::Instant> {
  static Result<orv_types::pid::Instant> read(const Json& v);
  // Instants before 1970 are refused by the checked writers above.
  static Json write(orv_types::pid::Instant i);
};

// {"secs": unsigned, "nanos": unsigned}
template <>
struct common::json::Codec<std::chrono::nanoseconds> {
  // Covers every std::chrono::nanoseconds, not just update intervals. An interval of 1.5 s has the
  // form {"secs": 1, "nanos": 500000000}.
  static Result<std::chrono::nanoseconds> read(const Json& v);
  // Both keys are unsigned while the C++ duration is signed, so a negative duration has no JSON
  // form.
  static Json write(std::chrono::nanoseconds d);
};

// [lower, upper]
template <>
struct common::json::Codec<orv_types::pid::Bounds> {
  // Both ends are plain numbers, so a range cannot be left open on one side. The order matters:
  // [20, 10] as a Bounds contains no value.
  static Result<orv_types::pid::Bounds> read(const Json& v);
  static Json write(const orv_types::pid::Bounds& b);
};

// [lower or null, upper or null]
template <>
struct common::json::Codec<orv_types::pid::OutputLimits> {
  // OutputLimits is only an alias for a pair of optional doubles, so any other such pair in the
  // program takes this form too. [null, 100] has an upper limit alone.
  static Result<orv_types::pid::OutputLimits> read(const Json& v);
  static Json write(const orv_types::pid::OutputLimits& l);
};

// [value or null, clear or null]
template <>
struct common::json::Codec<orv_types::pid::SettableOption> {
  // The pair lets a request say more than a lone number could: [5, null] carries a value and
  // [null, true] carries the clear flag, while leaving the whole field out leaves the limit alone.
  static Result<orv_types::pid::SettableOption> read(const Json& v);
  static Json write(const orv_types::pid::SettableOption& o);
};

template <>
struct common::json::Record<orv_types::pid::accessor::CreateAccessorData> {
  using T = orv_types::pid::accessor::CreateAccessorData;
  static constexpr std::string_view name = "CreateAccessorData";
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("units", &T::units),
                                                 field("device_id", &T::device_id), field("index", &T::index));
};

// The stored form adds `device_type` and `device_size` to the four keys of a request. The request
// table has no such keys, so a client cannot supply them.
template <>
struct common::json::Record<orv_types::pid::accessor::AccessorData> {
  using T = orv_types::pid::accessor::AccessorData;
  static constexpr std::string_view name = "AccessorData";
  static constexpr auto fields = std::make_tuple(
      field("kind", &T::kind), field("units", &T::units), field("device_id", &T::device_id),
      field("device_type", &T::device_type), field("device_size", &T::device_size), field("index", &T::index));
};

// The limits are plain optional numbers here, while a request wraps each in a SettableOption.
template <>
struct common::json::Record<orv_types::pid::controller::Controller> {
  using T = orv_types::pid::controller::Controller;
  // The registry entry's record further down has the same name text; the two C++ types differ only
  // by namespace.
  static constexpr std::string_view name = "Controller";
  static constexpr auto fields = std::make_tuple(
      field("bias", &T::bias), field("kp", &T::kp), field("ki", &T::ki), field("kd", &T::kd),
      field("linearity", &T::linearity), field("beta", &T::beta), field("setpoint_range", &T::setpoint_range),
      field("p_limit", &T::p_limit), field("i_limit", &T::i_limit), field("d_limit", &T::d_limit),
      field("delta_limit", &T::delta_limit), field("integral_valid", &T::integral_valid),
      field("dead_zone", &T::dead_zone));
};

template <>
struct common::json::Record<orv_types::pid::Schedule> {
  using T = orv_types::pid::Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields = std::make_tuple(field("process", &T::process), field("error", &T::error),
                                                 field("control", &T::control));
};

template <>
struct common::json::Record<orv_types::pid::ControllerSchedule> {
  using T = orv_types::pid::ControllerSchedule;
  static constexpr std::string_view name = "ControllerSchedule";
  static constexpr auto fields = std::make_tuple(field("controller", &T::controller), field("schedule", &T::schedule));
};

template <>
struct common::json::Record<orv_types::pid::ControlOutput> {
  using T = orv_types::pid::ControlOutput;
  static constexpr std::string_view name = "ControlOutput";
  static constexpr auto fields = std::make_tuple(field("p", &T::p), field("i", &T::i), field("d", &T::d),
                                                 field("output", &T::output), field("ticks", &T::ticks));
};

// Holds settings and run state side by side. The interval is written as seconds and nanoseconds,
// whereas a request gives it as `update_interval_ms`.
template <>
struct common::json::Record<orv_types::pid::Pid> {
  using T = orv_types::pid::Pid;
  static constexpr std::string_view name = "Pid";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("update_interval", &T::update_interval), field("last_tick", &T::last_tick),
      field("setpoint", &T::setpoint), field("last_input", &T::last_input), field("last_output", &T::last_output),
      field("schedule", &T::schedule), field("active_schedule", &T::active_schedule),
      field("integral_term", &T::integral_term), field("output_limits", &T::output_limits));
};

template <>
struct common::json::Record<orv_types::pid::Controller> {
  using T = orv_types::pid::Controller;
  static constexpr std::string_view name = "Controller";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("input", &T::input),
                                                 field("output", &T::output), field("pid", &T::pid));
};

template <>
struct common::json::Record<orv_types::pid::CompactPid> {
  using T = orv_types::pid::CompactPid;
  static constexpr std::string_view name = "CompactPid";
  static constexpr auto fields = std::make_tuple(
      field("e", &T::e), field("lt", &T::lt), field("sp", &T::sp), field("i", &T::i), field("lo", &T::lo),
      field("lp", &T::lp), field("li", &T::li), field("ld", &T::ld), field("a", &T::a), field("it", &T::it));
};

// A request is flat: the three ranges stand beside the gains, while the stored ControllerSchedule
// splits them into `controller` and `schedule`.
template <>
struct common::json::Record<orv_types::pid::CreateControllerData> {
  using T = orv_types::pid::CreateControllerData;
  static constexpr std::string_view name = "CreateControllerData";
  static constexpr auto fields = std::make_tuple(
      field("process", &T::process), field("error", &T::error), field("control", &T::control), field("bias", &T::bias),
      field("kp", &T::kp), field("ki", &T::ki), field("kd", &T::kd), field("linearity", &T::linearity),
      field("beta", &T::beta), field("setpoint_range", &T::setpoint_range), field("p_limit", &T::p_limit),
      field("i_limit", &T::i_limit), field("d_limit", &T::d_limit), field("delta_limit", &T::delta_limit),
      field("integral_valid", &T::integral_valid), field("dead_zone", &T::dead_zone));
};

// This table does not limit the numbers. A message that takes settings from a client has to name
// RequestedPidCodec for its field, as the create and update messages do.
template <>
struct common::json::Record<orv_types::pid::CreatePidData> {
  using T = orv_types::pid::CreatePidData;
  static constexpr std::string_view name = "CreatePidData";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("setpoint", &T::setpoint),
      field("update_interval_ms", &T::update_interval_ms), field("schedule", &T::schedule),
      field("output_limits", &T::output_limits), field("integral_term", &T::integral_term));
};

namespace orv_types::pid {

// Reads the settings of a create or update request: CreatePidData whose
// numbers are finite and at most the largest 32-bit float in size (what a
// controller reads and drives are 32-bit floats), with -0.0 read as 0.
// `linearity` and `beta` are clamped when used, so any number of theirs is
// taken. The first number out of range fails the read, naming its key.
struct RequestedPidCodec {
  // The largest 32-bit float is about 3.4e38, so a setpoint of 1e39 fails the read although it
  // fits a double, while a `beta` of 1e39 is taken.
  static common::json::Result<CreatePidData> read(const common::json::Json& v);
  static common::json::Json write(const CreatePidData& d, const common::json::WriteOptions& o);
};

}  // namespace orv_types::pid
