/*
 * Pins down the PID records: their exact JSON text, how a create request is merged into an
 * existing Pid, when a schedule entry applies, and how accessor records are checked. Requests are
 * written as JSON text and parsed first, then handed to update_from_create_data, so reader and
 * merge rules are tested together. The tests share no state; each builds its own objects. Expected
 * strings fix key order and number format, so renaming or reordering a field fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orv_types/pid/json.hpp"

namespace pid_test {

namespace {
namespace json = common::json;
using namespace orv_types::pid;
using accessor::AccessorData;

// A value-returning function cannot use ASSERT_TRUE, so a parse error only marks the test failed,
// and a default request is returned to let the caller run on.
CreatePidData pid_data(const char* text) {
  auto r = json::from_str<CreatePidData>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : CreatePidData{};
}

TEST(Pid, NewPidJson) {
  auto j = to_json(Pid{});
  ASSERT_TRUE(j);
  EXPECT_EQ(json::dump(*j),
            R"({"enabled":false,"update_interval":{"secs":1,"nanos":0},"last_tick":null,"setpoint":0.0,)"
            R"("last_input":null,"last_output":null,"schedule":[],"active_schedule":null,"integral_term":0.0,)"
            R"("output_limits":[null,null]})");
  Pid p;
  // 1500 ms is split into 1 second and 500,000,000 nanoseconds when written.
  p.update_from_create_data(pid_data(R"({"update_interval_ms": 1500})"));
  EXPECT_EQ(json::dump(json::to_value(p.update_interval)), R"({"secs":1,"nanos":500000000})");
  // Zero is a real value, not "not given": it replaces the 1500 ms set just above.
  p.update_from_create_data(pid_data(R"({"update_interval_ms": 0})"));
  EXPECT_EQ(p.update_interval.count(), 0);
}

// An empty schedule takes over the whole requested list; one that already has entries keeps its
// length and is updated position by position.
TEST(Pid, ScheduleUpdateRules) {
  const char* three = R"({"schedule": [{"kp": 1}, {"kp": 2}, {"kp": 3}]})";
  Pid empty;
  empty.update_from_create_data(pid_data(three));
  ASSERT_EQ(empty.schedule.size(), 3u);
  EXPECT_EQ(empty.schedule[2].controller.kp, 3);

  Pid one;
  one.schedule.resize(1);
  // Three entries meet one slot: the first is applied (kp 1), the other two are dropped.
  one.update_from_create_data(pid_data(three));
  ASSERT_EQ(one.schedule.size(), 1u);
  EXPECT_EQ(one.schedule[0].controller.kp, 1);

  Pid two;
  two.schedule.resize(2);
  two.schedule[0].controller.kp = 9;
  // A null holds the place of an entry that is to stay as it is, so kp 9 survives at index 0 while
  // index 1 gets both kp and error bounds.
  two.update_from_create_data(pid_data(R"({"schedule": [null, {"kp": 2, "error": [-1, 1]}]})"));
  EXPECT_EQ(two.schedule[0].controller.kp, 9);
  EXPECT_EQ(two.schedule[1].controller.kp, 2);
  EXPECT_EQ(two.schedule[1].schedule.error, (Bounds{-1, 1}));

  Pid fresh;
  // An empty object still adds an entry, filled with the defaults, among them a linearity of 1.0.
  fresh.update_from_create_data(pid_data(R"({"schedule": [{}]})"));
  EXPECT_EQ(fresh.schedule[0], ControllerSchedule{});
  EXPECT_EQ(fresh.schedule[0].controller.linearity, 1.0);

  Pid keep;
  keep.last_input = 3;
  keep.integral_term = 2;
  keep.output_limits = {1.0, std::nullopt};
  // Running state (last_input, integral_term) is not part of the request and must survive it. The
  // limits are replaced as a pair: null clears the old lower limit 1.0 instead of keeping it.
  keep.update_from_create_data(pid_data(R"({"setpoint": 4, "enabled": true, "output_limits": [null, 10]})"));
  EXPECT_EQ(keep.last_input, 3);
  EXPECT_EQ(keep.integral_term, 2);
  EXPECT_EQ(keep.output_limits, (OutputLimits{std::nullopt, 10.0}));
  EXPECT_TRUE(keep.enabled);
}

// The pair is value and clear flag. A true flag clears the option even beside a 5; a null or false
// flag sets the value; null in place of the pair leaves the option alone.
TEST(Pid, SettableOptions) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {R"({"p_limit": [5, true]})", std::nullopt},
      {R"({"p_limit": [null, true]})", std::nullopt},
      {R"({"p_limit": [5, null]})", 5.0},
      {R"({"p_limit": [5, false]})", 5.0},
      {R"({"p_limit": null})", 1.0},
  };
  for (const auto& c : cases) {
    controller::Controller t;
    // Starting from 1.0 keeps the three outcomes apart: cleared, set to 5, untouched.
    t.p_limit = 1.0;
    auto d = json::from_str<CreateControllerData>(c.text);
    ASSERT_TRUE(d) << c.text;
    t.update_from_create_data(*d);
    EXPECT_EQ(t.p_limit, c.want) << c.text;
  }
  auto bad = json::from_str<CreateControllerData>(R"({"p_limit": [5]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid length 1, expected tuple struct SettableOption with 2 elements");
}

TEST(Pid, IsApplicable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both ends belong to the range, so 1 and -1 pass and 1.5 does not. NaN must fail too, though a
  // test of the form "below low or above high" would let it through.
  Schedule err{std::nullopt, Bounds{-1, 1}, std::nullopt};
  EXPECT_TRUE(ControllerSchedule::is_applicable(err, 0, 1, std::nullopt));
  EXPECT_TRUE(ControllerSchedule::is_applicable(err, 0, -1, std::nullopt));
  EXPECT_FALSE(ControllerSchedule::is_applicable(err, 0, 1.5, std::nullopt));
  EXPECT_FALSE(ControllerSchedule::is_applicable(err, 0, nan, std::nullopt));
  Schedule ctl{std::nullopt, std::nullopt, Bounds{0, 50}};
  EXPECT_TRUE(ControllerSchedule::is_applicable(ctl, 0, 0, std::nullopt));
  // The missing value above does not rule the entry out, but 60 lies outside 0 to 50.
  EXPECT_FALSE(ControllerSchedule::is_applicable(ctl, 0, 0, 60.0));
  // Swapped ends are not put in order: 3 lies between 1 and 5, yet nothing matches.
  Schedule inverted{Bounds{5, 1}, std::nullopt, std::nullopt};
  EXPECT_FALSE(ControllerSchedule::is_applicable(inverted, 3, 0, std::nullopt));
}

TEST(Pid, ControllerJsonRoundTripAndCompact) {
  Controller c;
  c.name = "pid_controller_0";
  c.input = AccessorData{4, 3, 2, 20, 4, 1};
  c.output = AccessorData{5, 3, 1, 0, 1, 0};
  c.pid.schedule.resize(1);
  c.pid.last_output = ControlOutput{1, 2, 3, 4, Clock::now()};
  c.pid.last_tick = Clock::now();
  auto j = to_json(c);
  ASSERT_TRUE(j);
  auto back = json::from_value<Controller>(*j);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->input, c.input);
  EXPECT_EQ(back->pid.schedule, c.pid.schedule);
  // The tick is compared within 2 ms, since the trip through JSON need not return the exact clock
  // value.
  EXPECT_LT(std::chrono::abs(*back->pid.last_tick - *c.pid.last_tick), std::chrono::milliseconds(2));

  auto compact = to_json(CompactPid::from(Pid{}));
  ASSERT_TRUE(compact);
  EXPECT_EQ(json::dump(*compact),
            R"({"e":false,"lt":null,"sp":0.0,"i":null,"lo":null,"lp":null,"li":null,"ld":null,"a":null,"it":0.0})");
  // The four numbers 1, 2, 3, 4 come out as lp, li, ld and lo, with lo written first. Only this
  // fragment is searched because the tick differs on each run.
  auto full = json::dump(*to_json(CompactPid::from(c.pid)));
  EXPECT_NE(full.find(R"("lo":4.0,"lp":1.0,"li":2.0,"ld":3.0)"), std::string::npos) << full;

  Pid old;
  // A tick this close to the clock's minimum has no valid system time, so writing the record must
  // fail instead of producing a wrong date.
  old.last_tick = Clock::time_point::min() + std::chrono::hours(1);
  auto failed = to_json(old);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid system time");
}

TEST(Accessor, Validation) {
  struct Case {
    std::uint8_t kind, units;
    const char* error;  // nullptr when valid
  } cases[] = {
      {11, 0, "Error: Invalid accessor kind"},
      {4, 6, "Error: Invalid accessor units"},
      {4, 5, nullptr},
      {1, 200, nullptr},
      {10, 4, "Error: Invalid accessor units"},
      {5, 4, nullptr},
      {3, 3, "Error: Invalid accessor units"},
      {6, 3, nullptr},
      {8, 9, nullptr},
  };
  for (const auto& c : cases) {
    AccessorData a{c.kind, c.units, 1, 0, 1, 0};
    auto r = a.try_into();
    if (c.error) {
      ASSERT_FALSE(r) << int(c.kind);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << int(c.kind);
    }
  }
  // Kind 7 passes with units 9 as well, and the converted accessor carries no units at all.
  auto no_units = AccessorData{7, 9, 1, 0, 1, 0}.try_into();
  EXPECT_FALSE(no_units->units);

  using common::device::kinds::Type;
  // The index is checked against the device size: index 1 fits a size of 2 but not the size of 1
  // used further down.
  accessor::CreateAccessorData req{5, 3, 2, 1};
  auto made = AccessorData::new_from_data(req, Type::TestDevice, 2);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->device_type, 65534);
  EXPECT_EQ(json::to_string(*made),
            R"({"kind":5,"units":3,"device_id":2,"device_type":65534,"device_size":2,"index":1})");
  auto refused = AccessorData::new_from_data(req, Type::Balance, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Error: Invalid accessor index");
  auto missing = json::from_str<accessor::CreateAccessorData>(R"({"kind": 1, "units": 0, "device_id": 1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `index`");
}

}  // namespace

}  // namespace pid_test
