#pragma once
// Valve payloads: rotary valve on a syringe pump, pinch and solenoid valves.

#include <cstdint>
#include <optional>

#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"

namespace orv_protocol::command::valve {

namespace rotary::set_position {
inline constexpr uint16_t kCommandId = 259;
struct Command {
  uint8_t position = 0;
  std::optional<uint8_t> qualifier;
  ORV_FIELDS(position, qualifier)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace rotary::set_position

namespace pinch::set_position {
inline constexpr uint16_t kCommandId = 256;
struct Command {
  float position = 0;
  ORV_FIELDS(position)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace pinch::set_position

namespace pinch::status {
struct Command {
  float position = 0;
  ORV_FIELDS(position)
  bool operator==(const Command&) const = default;
};
using Commands = ReportList<Command>;
}  // namespace pinch::status

// Travels only inside device actions.
namespace solenoid::set_position {
struct Command {
  uint8_t position = 0;
  ORV_FIELDS(position)
  bool operator==(const Command&) const = default;
};
using Commands = CommandList<Command>;
}  // namespace solenoid::set_position

}  // namespace orv_protocol::command::valve
