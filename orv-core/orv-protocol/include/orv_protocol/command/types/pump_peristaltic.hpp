/*
 * Defines the configuration, calibration and status records of two peristaltic pump families.
 * Records for a single channel are wrapped in lists whose index is the channel, while a set_config
 * record joins one device name with separate lists of tubing data and scaling. Both families share
 * the tubing record and differ in their scaling, so their set_config layouts are not
 * interchangeable although both use id 1.
 */
#pragma once
// Payloads of the stepper-motor peristaltic pump and of the MasterFlex pump.

#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"
#include "orv_protocol/command/pump.hpp"

namespace orv_protocol::command::types::pump::peristaltic {

namespace orvane {

namespace scaling {
// Each value has its own presence byte, so one can be sent without the other two.
struct Command {
  std::optional<float> rev_per_ml;
  std::optional<float> steps_per_rev;
  std::optional<float> frequency_scaling;
  ORV_FIELDS(rev_per_ml, steps_per_rev, frequency_scaling)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace scaling

namespace calc_frequency {
inline constexpr uint16_t kCommandId = 259;
struct Command {
  uint8_t value = 0;
  ORV_FIELDS(value)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace calc_frequency

namespace set_config {
inline constexpr uint16_t kCommandId = 1;
// The two lists carry their own counts and start empty; size both with new_list before filling
// channels by index.
struct Commands {
  std::optional<Text<32>> name;
  command::pump::peristaltic::stat::Commands stat;
  scaling::Commands scaling;
  ORV_FIELDS(name, stat, scaling)
  bool operator==(const Commands&) const = default;
};
}  // namespace set_config

namespace status {
// Reports speed and steps, where the generic pump status carries volume and flow, so the two
// cannot be decoded as one another.
struct Command {
  float rpm = 0;
  int32_t steps = 0;
  uint8_t status = 0;
  ORV_FIELDS(rpm, steps, status)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace status

}  // namespace orvane

namespace masterflex {

namespace scaling {
// Holds a low and a high point for each of tx and rx, pairing an ADC value with a ml_min value.
struct Command {
  std::optional<Text<16>> masterflex_sn;
  std::optional<float> tx_adc_write_value_low;
  std::optional<float> tx_adc_ml_min_value_low;
  std::optional<float> tx_adc_write_value_high;
  std::optional<float> tx_adc_ml_min_value_high;
  std::optional<float> rx_adc_read_value_low;
  std::optional<float> rx_adc_ml_min_value_low;
  std::optional<float> rx_adc_read_value_high;
  std::optional<float> rx_adc_ml_min_value_high;
  // Eight neighbours share one type, so swapping two here would still decode but put values in the
  // wrong fields.
  ORV_FIELDS(masterflex_sn, tx_adc_write_value_low, tx_adc_ml_min_value_low, tx_adc_write_value_high,
             tx_adc_ml_min_value_high, rx_adc_read_value_low, rx_adc_ml_min_value_low, rx_adc_read_value_high,
             rx_adc_ml_min_value_high)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace scaling

namespace set_calibration {
inline constexpr uint16_t kCommandId = 260;
// Each point takes step 0, then step 1; calibrating both points therefore takes four commands per
// channel.
struct Command {
  uint8_t point = 0;  // 0 low point, 1 high point
  uint8_t step = 0;   // 0 run at the point's output, 1 store the measured rate
  std::optional<float> ml_min;
  ORV_FIELDS(point, step, ml_min)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace set_calibration

namespace set_config {
inline constexpr uint16_t kCommandId = 1;
struct Commands {
  std::optional<Text<32>> name;
  command::pump::peristaltic::stat::Commands stat;
  scaling::Commands scaling;
  ORV_FIELDS(name, stat, scaling)
  bool operator==(const Commands&) const = default;
};
}  // namespace set_config

}  // namespace masterflex

}  // namespace orv_protocol::command::types::pump::peristaltic
