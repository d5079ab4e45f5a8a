#pragma once
// Pump motion commands, the generic pump status report and the per-channel
// static data of peristaltic and syringe pumps.

#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"

namespace orv_protocol::command::pump {

namespace start {
inline constexpr uint16_t kCommandId = 256;
struct Command {
  uint8_t mode = 0;
  uint8_t status = 0;
  uint8_t rate_units = 0;
  float rate = 0;
  std::optional<float> finite_value;
  std::optional<uint8_t> finite_units;
  ORV_FIELDS(mode, status, rate_units, rate, finite_value, finite_units)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace start

namespace stop {
inline constexpr uint16_t kCommandId = 257;
// 1 stops the channel; receivers act on 1 only.
struct Command {
  uint8_t flag = 0;
  ORV_FIELDS(flag)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace stop

namespace change_speed {
inline constexpr uint16_t kCommandId = 258;
struct Command {
  uint8_t rate_units = 0;
  float rate = 0;
  ORV_FIELDS(rate_units, rate)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace change_speed

// Status report (command 6) of pumps reporting in the generic form.
namespace status {
struct Command {
  double ml_done = 0;
  float ml_min = 0;
  uint8_t status = 0;
  ORV_FIELDS(ml_done, ml_min, status)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace status

namespace peristaltic::stat {
// Tubing data of a channel.
struct Command {
  std::optional<float> tubing_length_mm;
  std::optional<float> tubing_id_mm;
  std::optional<float> max_ml_min;
  ORV_FIELDS(tubing_length_mm, tubing_id_mm, max_ml_min)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace peristaltic::stat

namespace syringe::stat {
// Static data of a syringe.
struct Command {
  std::optional<float> syringe_length_mm;
  std::optional<float> syringe_diam_mm;
  std::optional<Text<32>> syringe_material;
  std::optional<float> syringe_volume_ul;
  std::optional<uint8_t> valve_configuration;
  ORV_FIELDS(syringe_length_mm, syringe_diam_mm, syringe_material, syringe_volume_ul, valve_configuration)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace syringe::stat

}  // namespace orv_protocol::command::pump
