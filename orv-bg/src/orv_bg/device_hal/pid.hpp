#pragma once
// One update of a gain-scheduled PID controller.

#include <cstdint>
#include <optional>

#include "orv_types/pid/pid.hpp"

namespace orv_bg::device_hal::pid {

using orv_types::pid::Instant;

enum class Step : std::uint8_t {
  Disabled,    // nothing changes
  FirstTick,   // only the time was recorded
  TooSoon,     // the update interval has not passed
  NoSchedule,  // no schedule entry applies
  DeadZone,    // inside the dead zone: no output, the last output cleared
  RangeZero,   // the entry's set-point range is 0: no output this tick
  NonFinite,   // the output is not a finite number: nothing sent or stored
  Output,      // `output` is to be sent
};

struct StepResult {
  Step step = Step::Disabled;
  double output = 0;
  // The last output before this update, if any.
  std::optional<double> previous_output;
};

// Updates `pid` with input reading `y` and current output reading `c` at `now`.
StepResult update(orv_types::pid::Pid& pid, double y, std::optional<double> c, Instant now);

}  // namespace orv_bg::device_hal::pid
