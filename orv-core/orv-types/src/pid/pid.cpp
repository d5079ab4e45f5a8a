/*
 * Merges partial create data into PID settings, so the same code serves first setup and later
 * changes. A field absent from the data keeps its present value. Pid applies its own settings
 * first, then the schedule entries; a separate test tells whether a schedule fits the current
 * readings.
 */
#include "orv_types/pid/pid.hpp"

namespace orv_types::pid {
namespace {

void apply_option(std::optional<double>& field, const std::optional<SettableOption>& opt) {
  if (!opt) return;
  // clear is applied after value and so wins: a value of 5 sent with clear true leaves the field
  // empty.
  if (opt->value) field = *opt->value;
  if (opt->clear.value_or(false)) field.reset();
}

void apply_number(double& field, const std::optional<double>& v) {
  if (v) field = *v;
}

}  // namespace

void controller::Controller::update_from_create_data(const CreateControllerData& data) {
  apply_number(bias, data.bias);
  apply_number(kp, data.kp);
  apply_number(ki, data.ki);
  apply_number(kd, data.kd);
  apply_number(linearity, data.linearity);
  apply_number(beta, data.beta);
  apply_number(setpoint_range, data.setpoint_range);
  apply_option(p_limit, data.p_limit);
  apply_option(i_limit, data.i_limit);
  apply_option(d_limit, data.d_limit);
  apply_option(delta_limit, data.delta_limit);
  apply_option(integral_valid, data.integral_valid);
  apply_option(dead_zone, data.dead_zone);
}

bool ControllerSchedule::is_applicable(const Schedule& schedule, double process, double error,
                                       std::optional<double> control) {
  // An unset range sets no limit, and without a control value the control range is not tested even
  // if set.
  if (schedule.process && !schedule.process->contains(process)) return false;
  if (schedule.error && !schedule.error->contains(error)) return false;
  if (control && schedule.control && !schedule.control->contains(*control)) return false;
  return true;
}

void Pid::update_from_create_data(const CreatePidData& data) {
  if (data.enabled) enabled = *data.enabled;
  if (data.setpoint) setpoint = *data.setpoint;
  if (data.update_interval_ms) update_interval = std::chrono::milliseconds(*data.update_interval_ms);
  if (data.output_limits) output_limits = *data.output_limits;
  if (data.integral_term) integral_term = *data.integral_term;
  if (!data.schedule) return;
  if (schedule.empty()) {
    for (const auto& entry : *data.schedule) {
      // Null entries are dropped here, so [null, A] makes a schedule of one, with A at index 0.
      if (!entry) continue;
      ControllerSchedule cs;
      cs.schedule = Schedule{entry->process, entry->error, entry->control};
      cs.controller.update_from_create_data(*entry);
      schedule.push_back(std::move(cs));
    }
    return;
  }
  // An existing schedule is merged by position and keeps its length: with 2 entries held and 3
  // sent, the third is ignored. A null holds its place, so [null, B] changes index 1 alone.
  const std::size_t n = std::min(schedule.size(), data.schedule->size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto& entry = (*data.schedule)[k];
    if (!entry) continue;
    auto& cs = schedule[k];
    if (entry->process) cs.schedule.process = entry->process;
    if (entry->error) cs.schedule.error = entry->error;
    if (entry->control) cs.schedule.control = entry->control;
    cs.controller.update_from_create_data(*entry);
  }
}

}  // namespace orv_types::pid
