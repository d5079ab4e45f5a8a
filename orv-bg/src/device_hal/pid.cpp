/*
 * Computes one step of a PID controller. update first checks that the controller is enabled and
 * due, takes the first schedule entry that applies, sums the limited terms and the bias, and then
 * bounds the change and the output. The step's input, integral and output are stored at the end,
 * so the next call builds on them.
 */
#include "orv_bg/device_hal/pid.hpp"

#include <algorithm>
#include <cmath>

namespace orv_bg::device_hal::pid {

namespace {

// Limits `x` to [-lim, lim] when a limit is given.
double limit(double x, const std::optional<double>& lim) {
  if (!lim) return x;
  if (-*lim > x) return -*lim;
  return std::min(*lim, x);
}

}  // namespace

StepResult update(orv_types::pid::Pid& pid, double y, std::optional<double> c, Instant now) {
  StepResult r;
  if (pid.last_output) r.previous_output = pid.last_output->output;
  if (!pid.enabled) return r;
  if (!pid.last_tick) {
    pid.last_tick = now;
    r.step = Step::FirstTick;
    return r;
  }
  const auto elapsed = now > *pid.last_tick ? now - *pid.last_tick : Instant::duration::zero();
  // last_tick stays put here, so time adds up: with a 100 ms interval, calls 60 and 120 ms after
  // the last step give TooSoon, then a step over 120 ms.
  if (elapsed < pid.update_interval) {
    r.step = Step::TooSoon;
    return r;
  }
  const double e = pid.setpoint - y;
  std::optional<std::size_t> idx;
  for (std::size_t i = 0; i < pid.schedule.size(); ++i) {
    if (orv_types::pid::ControllerSchedule::is_applicable(pid.schedule[i].schedule, y, e, c)) {
      idx = i;
      break;
    }
  }
  if (!idx) {
    r.step = Step::NoSchedule;
    return r;
  }
  pid.active_schedule = idx;
  pid.last_tick = now;
  const double dt = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) /
                    1'000'000.0;
  const auto& k = pid.schedule[*idx].controller;

  if (k.dead_zone && std::abs(*k.dead_zone) > std::abs(e)) {
    pid.last_input = y;
    // Without a last output, the next step's delta limit has just c to measure from, or else
    // bounds the output's own size.
    pid.last_output.reset();
    r.step = Step::DeadZone;
    return r;
  }
  if (k.setpoint_range == 0) {
    r.step = Step::RangeZero;
    return r;
  }

  const double b = std::clamp(k.beta, 0.0, 1.0);
  const double l = std::clamp(k.linearity, 0.0, 1.0);
  const double ep = b * pid.setpoint - y;
  // With kp 2, ep 4 and setpoint_range 8, linearity 1 gives 8, while linearity 0 gives 2 * 4 * 4/8
  // = 4, so small errors act more weakly.
  const double p = limit(k.kp * ep * (l + (1 - l) * std::abs(ep) / k.setpoint_range), k.p_limit);

  double i = pid.integral_term;
  // A zero time step adds nothing to the integral.
  if ((!k.integral_valid || std::abs(*k.integral_valid) > std::abs(e)) && dt > 0)
    i = limit(pid.integral_term + e * k.ki * dt, k.i_limit);

  double d = -0.0 * k.kd;
  if (pid.last_input && dt > 0) d = -((y - *pid.last_input) / dt) * k.kd;
  d = limit(d, k.d_limit);

  double u = p + i + d + k.bias;
  if (k.delta_limit) {
    const double dl = std::abs(*k.delta_limit);
    const std::optional<double> ref = c ? c : r.previous_output;
    if (ref) {
      if (-dl > u - *ref)
        u = *ref - dl;
      else if (u - *ref > dl)
        u = *ref + dl;
    } else {
      u = limit(u, dl);
    }
  }
  const auto& [lo, hi] = pid.output_limits;
  double out = u;
  if (lo && hi)
    out = *lo > u ? *lo : std::min(*hi, u);
  else if (lo)
    out = std::max(*lo, u);
  else if (hi)
    out = std::min(*hi, u);

  // u is tested as well, because the output limits can turn an infinite u into a finite out.
  // Returning here leaves the stored integral and last output untouched.
  if (!std::isfinite(u) || !std::isfinite(out)) {
    r.step = Step::NonFinite;
    return r;
  }
  pid.last_input = y;
  pid.integral_term = i;
  pid.last_output = orv_types::pid::ControlOutput{p, i, d, out, now};
  r.step = Step::Output;
  r.output = out;
  return r;
}

}  // namespace orv_bg::device_hal::pid
