#pragma once
// Payloads of the TriContinent syringe pump.

#include <array>
#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"
#include "orv_protocol/command/pump.hpp"

namespace orv_protocol::command::types::pump::syringe::tricontinent {

namespace config {
struct Command {
  std::optional<uint8_t> pump_series;
  ORV_FIELDS(pump_series)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace config

namespace set_config {
inline constexpr uint16_t kCommandId = 1;
struct Commands {
  std::optional<Text<32>> name;
  command::pump::syringe::stat::Commands stat;
  config::Commands config;
  ORV_FIELDS(name, stat, config)
  bool operator==(const Commands&) const = default;
};
}  // namespace set_config

namespace set_plunger {
inline constexpr uint16_t kCommandId = 260;
struct Command {
  uint8_t plunger_mode = 0;
  ORV_FIELDS(plunger_mode)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace set_plunger

namespace initialize {
inline constexpr uint16_t kCommandId = 261;
// The payload is one u16 flag word; flag i is bit 15 - i.
struct Commands {
  uint16_t word = 0;
  ORV_FIELDS(word)
  bool operator==(const Commands&) const = default;
};
uint16_t encode_optional_initialize(const std::array<std::optional<bool>, 16>& flags);
uint16_t encode_initialize(const std::array<bool, 16>& flags);
std::array<bool, 16> decode_initialize(uint16_t word);
}  // namespace initialize

namespace status {
struct Command {
  uint16_t state = 0;
  float ul_min = 0;
  float ul_moved = 0;
  uint32_t plunger_steps = 0;
  ORV_FIELDS(state, ul_min, ul_moved, plunger_steps)
  bool operator==(const Command&) const = default;

  // Fields packed in `state`, bit 0 least significant.
  uint8_t valve_position() const { return state & 0x0F; }
  uint8_t plunger_mode() const { return (state >> 4) & 0x03; }
  uint8_t pump_status() const { return (state >> 6) & 0x03; }
  bool booted() const { return (state >> 8) & 0x01; }
  uint8_t c_series_error() const { return (state >> 9) & 0x1F; }
  bool initialized() const { return (state >> 14) & 0x01; }
};
using Commands = ReportList<Command>;
}  // namespace status

// Flow rate to TriContinent velocity in steps per second.
uint32_t ul_min_to_velocity(float ul_min, float syringe_volume_ul, uint8_t plunger_mode, uint8_t pump_series);

}  // namespace orv_protocol::command::types::pump::syringe::tricontinent
