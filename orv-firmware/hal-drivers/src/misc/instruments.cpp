/*
 * Holds the text and number work for two instruments: a scaling factor and debug text for the
 * TMC5130, and command strings and reading lines for the alicat controller. The alicat commands
 * are built in full and then pass through bounded, while Parser gathers characters with push until
 * parse finds a complete line.
 */
#include "hal_drivers/instruments.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "hal_drivers/text.hpp"

namespace hal_drivers::motor_control::tmc::tmc5130 {

float FrequencyScalingData::calc_scaling(float speed) const {
  // A second sample that is not later than the first counts as no elapsed time, which also keeps
  // the tick difference from going below zero.
  const double elapsed = second.ticks > first.ticks ? static_cast<double>(second.ticks - first.ticks) : 0.0;
  const double moved = std::fabs(static_cast<double>(second.position) - first.position);
  return static_cast<float>(static_cast<double>(speed) * elapsed / 600000000.0 / moved);
}

std::string TMC5130::debug_text() const {
  return fmt::format(
      "TMC5130 {{ status: {}, motor: {}, homing_attempts: {}, frequency_scaling: {}, "
      "frequency_scaling_data: FrequencyScalingData {{ ({}, {}), ({}, {}) }} }}",
      status, motor, homing_attempts, frequency_scaling, frequency_scaling_data.first.ticks,
      frequency_scaling_data.first.position, frequency_scaling_data.second.ticks,
      frequency_scaling_data.second.position);
}

}  // namespace hal_drivers::motor_control::tmc::tmc5130

namespace hal_drivers::pressure::controller::alicat {

namespace {
std::optional<std::string> bounded(std::string s) {
  // A command over the capacity is refused as a whole, never shortened.
  if (s.size() > kCommandCapacity) return std::nullopt;
  return s;
}
}  // namespace

std::optional<std::string> streaming_interval(char unit_id, uint32_t interval) {
  return bounded(fmt::format("{}aw91={}\r", unit_id, interval));
}
std::optional<std::string> setpoint(char unit_id, float value) {
  // Plain decimal notation, never an exponent.
  std::string number = fmt::format("{}", value);
  if (number.find_first_of("eE") != std::string::npos) {
    // For example 1e-05 becomes 0.0000100000 and, once the zeros are stripped, 0.00001. The loop
    // stops at the point, so zeros of the whole part stay.
    number = fmt::format("{:.10f}", value);
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return bounded(fmt::format("{}{}\r", unit_id, number));
}
std::optional<std::string> setpoint_counts(char unit_id, uint16_t count) {
  return bounded(fmt::format("{}s{}\r", unit_id, count));
}

void Parser::push(std::string_view data) {
  text::for_each_char(data, [&](std::string_view ch) { text::push_bounded(rx_buffer_, ch, kLineCapacity); });
}

std::optional<Reading> Parser::parse() {
  // Without a CR the buffer is left alone, so a later push can complete the line.
  if (rx_buffer_.find('\r') == std::string::npos) return std::nullopt;
  const auto tokens = text::split_whitespace(rx_buffer_);
  if (tokens.size() < 2) return std::nullopt;
  const auto last = text::parse_float(tokens[tokens.size() - 1]);
  const auto second = text::parse_float(tokens[tokens.size() - 2]);
  if (!last || !second) return std::nullopt;
  Reading r{std::nullopt, *second, *last};
  // Values are taken from the end of the line: "A 1.5 2.0" gives field 'A', then 1.5 and 2.0.
  if (tokens.size() >= 3 && tokens[tokens.size() - 3].size() == 1) r.field = tokens[tokens.size() - 3][0];
  rx_buffer_.clear();
  return r;
}

}  // namespace hal_drivers::pressure::controller::alicat
