/*
 * Keeps the run state of the mio channels and reads their ADCs in events. start and stop change
 * the status at once, while a command left in queued_command is carried out at the beginning of
 * the next events call. At startup init waits out the settle time before settled sets the
 * averaging.
 */
#include "rpi_hal/periphs/mio.hpp"

#include <thread>

#include <fmt/format.h>

namespace rpi_hal::periphs::mio {

std::string debug(const MioCommand& c) {
  if (const auto* s = std::get_if<StartParams>(&c)) {
    return fmt::format(
        "Start(StartParams {{ mode: {}, direction: {}, speed: {}, accumulator_target: {}, "
        "reset_accumulator: {}, rx_adc_offset: {} }})",
        s->mode, s->direction, s->speed,
        s->accumulator_target ? "Some(" + hal_drivers::to_string(*s->accumulator_target) + ")" : std::string("None"),
        s->reset_accumulator, s->rx_adc_offset ? fmt::format("Some({})", *s->rx_adc_offset) : std::string("None"));
  }
  if (std::holds_alternative<StopCommand>(c)) return "Stop";
  if (const auto* cs = std::get_if<ChangeSpeedCommand>(&c)) return fmt::format("ChangeSpeed({})", cs->speed);
  return "None";
}

// A target is kept only when mode is not 0; otherwise an old one is cleared, so it cannot carry
// over. A direction other than 1 or 2 keeps the previous one, and a missing offset leaves the
// stored offset.
error::Status Periph::start(const StartParams& p, uint64_t now_ms) {
  if (p.rx_adc_offset) status.rx_adc_offset = *p.rx_adc_offset;
  if (p.mode != 0 && p.accumulator_target)
    status.accumulator_target = p.accumulator_target;
  else
    status.accumulator_target.reset();
  if (p.reset_accumulator) status.accumulator = 0;
  if (p.direction == 1 || p.direction == 2) status.direction = p.direction;
  status.set_run_pending = now_ms + kRunPendingDelayMs;
  return orv_util::Ok{};
}

error::Status Periph::handle_message(const MioCommand& command, uint64_t now_ms) {
  if (const auto* s = std::get_if<StartParams>(&command)) return start(*s, now_ms);
  if (std::holds_alternative<StopCommand>(command)) stop();
  return orv_util::Ok{};
}

error::Result<EventResult> Periph::events(uint64_t now_ms) {
  if (queued_command) {
    auto command = std::move(*queued_command);
    // Cleared before it runs, so a command that fails is not tried again.
    queued_command.reset();
    ORV_TRY(handle_message(command, now_ms));
  }
  // The first call after the pending time only clears it and reports no reading, which makes
  // OrvPal::events keep the device's old figures. Up to and including that time, readings go on as
  // usual.
  if (status.set_run_pending && *status.set_run_pending < now_ms) {
    status.set_run_pending.reset();
    return EventResult{status.accumulator, status.rx_adc_value, kRunStateNoReading};
  }
  auto reading = mcp3201.get_avg_adc_reading();
  if (!reading) return orv_util::err(error::Error(reading.error()));
  status.rx_adc_value = *reading;
  status.last_tick = now_ms;
  if (status.accumulator_target && status.accumulator >= *status.accumulator_target) {
    status.set_run_pending.reset();
    status.accumulator_target.reset();
  }
  status.running = false;
  return EventResult{status.accumulator, *reading, 0};
}

void Periph::set_averaging(uint16_t samples) { mcp3201.set_averaging(samples, std::chrono::microseconds(1)); }

void MioPeriphs::init() {
  std::this_thread::sleep_for(settle_time);
  settled();
}

void MioPeriphs::settled() {
  // A default that OrvPal::create_device overrides for a channel when its config gives a sample
  // count.
  for (auto& c : channels) c.set_averaging(10);
}

}  // namespace rpi_hal::periphs::mio
