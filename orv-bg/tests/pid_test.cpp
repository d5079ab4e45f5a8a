/*
 * Exercises the controller's update function by handing it hand-built state and a chosen time,
 * then comparing the returned step, the output and the state left behind. The controller is
 * changed in place, so successive calls on one object depend on each other through the last tick,
 * last input, integral term and last output. The first test follows timing and the choice of
 * schedule entry, the second runs a table of single calls one second after the last tick, and the
 * third covers a step of no elapsed time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orv_bg/device_hal/pid.hpp"

namespace pid_test {

namespace {

using namespace std::chrono_literals;
using orv_bg::device_hal::pid::Step;
using orv_bg::device_hal::pid::update;
using orv_types::pid::Bounds;
using orv_types::pid::ControllerSchedule;
using orv_types::pid::Instant;
using orv_types::pid::Pid;

const Instant t0 = Instant(100s);

// An enabled controller with one entry (kp 1 unless changed), already past
// its first tick at t0.
Pid started(double setpoint = 10) {
  Pid p;
  p.enabled = true;
  p.setpoint = setpoint;
  p.schedule.push_back(ControllerSchedule{});
  p.schedule[0].controller.kp = 1;
  p.last_tick = t0;
  return p;
}

TEST(PidUpdate, TimingAndScheduleSelection) {
  Pid fresh;
  fresh.enabled = true;
  fresh.schedule.push_back(ControllerSchedule{});
  EXPECT_EQ(update(fresh, 1, std::nullopt, t0).step, Step::FirstTick);
  EXPECT_EQ(fresh.last_tick, t0);
  EXPECT_EQ(update(fresh, 1, std::nullopt, t0 + 900ms).step, Step::TooSoon);
  // The refused call at 900 ms must not move the last tick. Otherwise only 100 ms would have
  // passed here. Exactly one second already counts as due.
  EXPECT_EQ(update(fresh, 1, std::nullopt, t0 + 1000ms).step, Step::Output);

  auto off = started();
  off.enabled = false;
  EXPECT_EQ(update(off, 1, std::nullopt, t0 + 2s).step, Step::Disabled);

  auto empty = started();
  empty.schedule.clear();
  EXPECT_EQ(update(empty, 1, std::nullopt, t0 + 2s).step, Step::NoSchedule);
  EXPECT_EQ(empty.last_tick, t0);  // the next elapsed time is longer

  // The first entry that applies wins; a control range needs a reading.
  auto two = started();
  two.schedule.push_back(ControllerSchedule{});
  two.schedule[0].schedule.control = Bounds{0, 1};
  two.schedule[1].controller.kp = 2;
  EXPECT_EQ(update(two, 4, 5.0, t0 + 1s).output, 12);  // entry 0 refused by c = 5
  EXPECT_EQ(two.active_schedule, 1u);
  // Puts the tick back so that the same instant, t0 + 1s, is again one second later and not too
  // soon.
  two.last_tick = t0;
  // Without a control reading the range of entry 0 is not held against it, so it wins with kp 1:
  // 10 - 4 = 6.
  EXPECT_EQ(update(two, 4, std::nullopt, t0 + 1s).output, 6);
  EXPECT_EQ(two.active_schedule, 0u);

  auto nan_in = started();
  nan_in.schedule[0].schedule.process = Bounds{-100, 100};
  // NaN lies in no range, so even -100 to 100 refuses it and no entry is left.
  EXPECT_EQ(update(nan_in, std::nan(""), std::nullopt, t0 + 1s).step, Step::NoSchedule);
}

TEST(PidUpdate, TermsAndLimits) {
  struct Case {
    const char* name;
    std::function<void(Pid&)> setup;
    double y;
    std::optional<double> c;
    Step step;
    // Compared only when the step is Output; the zeros in the other rows are not checked.
    double output;
  };
  const std::vector<Case> cases = {
      {"proportional", [](Pid&) {}, 4, std::nullopt, Step::Output, 6},
      {"bias and p limit",
       [](Pid& p) {
         p.schedule[0].controller.bias = 1;
         // The error 10 - 4 = 6 is cut to 2 before the bias of 1 is added, giving 3.
         p.schedule[0].controller.p_limit = 2;
       },
       4, std::nullopt, Step::Output, 3},
      {"integral over dt 1", [](Pid& p) { p.schedule[0].controller.kp = 0, p.schedule[0].controller.ki = 0.5; }, 8,
       std::nullopt, Step::Output, 1},
      {"integral outside its valid band keeps the term unlimited",
       [](Pid& p) {
         auto& k = p.schedule[0].controller;
         // The error of 2 exceeds the valid band of 1, so the stored 3 is neither increased nor
         // cut to the limit of 0.1.
         k.kp = 0, k.ki = 1, k.integral_valid = 1.0, k.i_limit = 0.1;
         p.integral_term = 3;
       },
       8, std::nullopt, Step::Output, 3},
      {"derivative", [](Pid& p) { p.schedule[0].controller.kp = 0, p.schedule[0].controller.kd = 2, p.last_input = 5; },
       8, std::nullopt, Step::Output, -6},
      {"delta limit from the reading",
       [](Pid& p) {
         p.schedule[0].controller.bias = 26;
         // The sign of the limit is ignored: 26 + 4 = 30 may lie at most 5 from the reading of 10,
         // hence 15. The next row has no reading and is held within 5 of zero.
         p.schedule[0].controller.delta_limit = -5;
       },
       6, 10.0, Step::Output, 15},
      {"delta limit without reference", [](Pid& p) { p.schedule[0].controller.delta_limit = 5; }, -20, std::nullopt,
       Step::Output, 5},
      {"output limits low",
       [](Pid& p) {
         p.output_limits = {0.0, 100.0};
       },
       13, std::nullopt, Step::Output, 0},
      {"output limits high",
       [](Pid& p) {
         p.output_limits = {0.0, 100.0};
       },
       -110, std::nullopt, Step::Output, 100},
      {"dead zone", [](Pid& p) { p.schedule[0].controller.dead_zone = 0.5; }, 9.8, std::nullopt, Step::DeadZone, 0},
      {"set-point range 0",
       [](Pid& p) {
         p.schedule[0].controller.setpoint_range = 0;
         p.schedule[0].controller.linearity = 0.5;
       },
       4, std::nullopt, Step::RangeZero, 0},
      {"infinite gain", [](Pid& p) { p.schedule[0].controller.kp = std::numeric_limits<double>::infinity(); }, 4,
       std::nullopt, Step::NonFinite, 0},
      {"NaN clamped by limits is still refused",
       [](Pid& p) {
         p.output_limits = {0.0, 1.0};
       },
       std::nan(""), std::nullopt, Step::NonFinite, 0},
  };
  for (const auto& c : cases) {
    auto p = started();
    c.setup(p);
    // Kept to show that a non-finite result leaves the last input and the integral as they were.
    const auto before = p;
    const auto r = update(p, c.y, c.c, t0 + 1s);
    EXPECT_EQ(r.step, c.step) << c.name;
    if (c.step == Step::Output) {
      EXPECT_DOUBLE_EQ(r.output, c.output) << c.name;
      ASSERT_TRUE(p.last_output) << c.name;
      EXPECT_EQ(p.last_output->output, r.output) << c.name;
      EXPECT_EQ(p.last_input, c.y) << c.name;
    } else if (c.step == Step::NonFinite) {
      EXPECT_EQ(p.last_input, before.last_input) << c.name;
      EXPECT_EQ(p.integral_term, before.integral_term) << c.name;
    }
  }

  auto dz = started();
  dz.schedule[0].controller.dead_zone = 0.5;
  dz.integral_term = 7;
  // Filled in beforehand so that the check below can tell a cleared output from one never set.
  dz.last_output = orv_types::pid::ControlOutput{};
  update(dz, 9.8, std::nullopt, t0 + 1s);
  EXPECT_EQ(dz.last_input, 9.8);
  EXPECT_FALSE(dz.last_output);
  EXPECT_EQ(dz.integral_term, 7);
}

TEST(PidUpdate, ZeroTimeStepAddsNoIntegralOrDerivative) {
  auto p = started();
  auto& k = p.schedule[0].controller;
  k.kp = 0, k.ki = 1, k.kd = 1;
  // Lets a call at the last tick itself through. The integral adds 6 * 0, and the derivative must
  // be 0 although the input moved from 1 to 4, so the output is the stored 2.
  p.update_interval = 0ns;
  p.integral_term = 2;
  p.last_input = 1;
  const auto r = update(p, 4, std::nullopt, t0);
  ASSERT_EQ(r.step, Step::Output);
  EXPECT_EQ(r.output, 2);
  EXPECT_EQ(p.last_output->d, 0);
  EXPECT_EQ(p.integral_term, 2);
}

}  // namespace

}  // namespace pid_test
