#pragma once
// PID controller records: tuning sets, schedules, settings and run state.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_types/pid/accessor.hpp"

namespace orv_types::pid {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Inclusive range (lower, upper); NaN lies in no range.
struct Bounds {
  double lower = 0;
  double upper = 0;
  bool contains(double v) const { return lower <= v && v <= upper; }
  bool operator==(const Bounds&) const = default;
};

// Request form of an optional limit: (value, clear flag).
struct SettableOption {
  std::optional<double> value;
  std::optional<bool> clear;
  bool operator==(const SettableOption&) const = default;
};

// One requested tuning set; absent fields are left alone.
struct CreateControllerData {
  std::optional<Bounds> process, error, control;
  std::optional<double> bias, kp, ki, kd, linearity, beta, setpoint_range;
  std::optional<SettableOption> p_limit, i_limit, d_limit, delta_limit, integral_valid, dead_zone;
  bool operator==(const CreateControllerData&) const = default;
};

using OutputLimits = std::pair<std::optional<double>, std::optional<double>>;

// Requested settings of a controller; absent fields are left alone.
struct CreatePidData {
  std::optional<bool> enabled;
  std::optional<double> setpoint;
  std::optional<std::uint32_t> update_interval_ms;
  std::optional<std::vector<std::optional<CreateControllerData>>> schedule;
  std::optional<OutputLimits> output_limits;
  std::optional<double> integral_term;
  bool operator==(const CreatePidData&) const = default;
};

namespace controller {

// One tuning set of a schedule entry.
struct Controller {
  double bias = 0;
  double kp = 0;
  double ki = 0;
  double kd = 0;
  double linearity = 1.0;
  double beta = 1.0;
  double setpoint_range = 1.0;
  std::optional<double> p_limit, i_limit, d_limit, delta_limit, integral_valid, dead_zone;

  void update_from_create_data(const CreateControllerData& data);
  bool operator==(const Controller&) const = default;
};

}  // namespace controller

// Ranges of input, error and output reading in which a tuning set applies.
struct Schedule {
  std::optional<Bounds> process, error, control;
  bool operator==(const Schedule&) const = default;
};

struct ControllerSchedule {
  controller::Controller controller;
  Schedule schedule;

  static bool is_applicable(const Schedule& schedule, double process, double error, std::optional<double> control);
  bool operator==(const ControllerSchedule&) const = default;
};

// Terms and output of one control update.
struct ControlOutput {
  double p = 0;
  double i = 0;
  double d = 0;
  double output = 0;
  Instant ticks{};
  bool operator==(const ControlOutput&) const = default;
};

struct Pid {
  bool enabled = false;
  std::chrono::nanoseconds update_interval = std::chrono::seconds(1);
  std::optional<Instant> last_tick;
  double setpoint = 0;
  std::optional<double> last_input;
  std::optional<ControlOutput> last_output;
  std::vector<ControllerSchedule> schedule;
  std::optional<std::size_t> active_schedule;
  double integral_term = 0;
  OutputLimits output_limits;

  void update_from_create_data(const CreatePidData& data);
  bool operator==(const Pid&) const = default;
};

// A registry entry: name, input and output accessors, settings and state.
struct Controller {
  std::string name;
  accessor::AccessorData input;
  accessor::AccessorData output;
  Pid pid;
  bool operator==(const Controller&) const = default;
};

}  // namespace orv_types::pid
