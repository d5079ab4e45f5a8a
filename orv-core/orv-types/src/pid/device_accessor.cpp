/*
 * Turns a controller's output into the JSON action for the device it drives. A pinch valve gets a
 * position; a peristaltic pump gets a new speed, or a start command when the output's sign has
 * changed and the pump must turn the other way. An empty result means that there is nothing to
 * send.
 */
#include "orv_types/pid/device_accessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/action/action.hpp"
#include "common/action/command.hpp"
#include "orv_types/device/list.hpp"

namespace orv_types::pid::accessor {

using common::device::kinds::Type;

orv_util::Result<AccessorData, common::error::Error> new_from_data_and_device(const CreateAccessorData& data,
                                                                              const device::Device& device) {
  return AccessorData::new_from_data(data, device.kind(), device.size());
}

namespace {

// Common frame of the three actions; the caller must pass the action code that belongs to the type
// of `command`.
template <class C>
common::json::Json envelope(std::uint8_t device_id, std::uint64_t action, C command) {
  common::action::Action<C> a;
  a.device_id = device_id;
  a.action = action;
  a.record = std::nullopt;
  a.command = std::move(command);
  return common::action::to_json(a);
}

// A pump's rate: the output's magnitude, since its sign is the direction
// (a restart turns the pump the other way). A pump refuses negative and
// subnormal rates; an output too small for a normal float is 0.
float pump_rate(double output) {
  const float r = static_cast<float>(std::fabs(output));
  return r < std::numeric_limits<float>::min() ? 0.0f : r;
}

}  // namespace

std::optional<common::json::Json> to_action(const AccessorData& out, double output, std::optional<double> previous,
                                            const device::DeviceList& devices) {
  if (!std::isfinite(output)) return std::nullopt;
  const auto kind = static_cast<Type>(static_cast<std::int16_t>(out.device_type));
  const auto n = static_cast<std::size_t>(out.device_size);
  // An index outside the device still yields an action, but with no command filled in, and it
  // keeps the array access below within bounds.
  const bool in_range = out.index < out.device_size;
  if (kind == Type::PinchValve) {
    auto cmd = common::action::valve::pinch::set_position::ActionCommand::make(n);
    if (in_range)
      cmd.commands[out.index] = orv_protocol::command::valve::pinch::set_position::Command{static_cast<float>(output)};
    return envelope(out.device_id, common::action::codes::SetPosition, std::move(cmd));
  }
  if (kind != Type::PeristalticPump) return std::nullopt;
  // Compares sign bits, so 3.0 followed by -1.0 restarts, and so does 0.0 followed by -0.0. A
  // previous NaN also restarts; with no previous output the speed is just changed.
  const bool restart = previous && (std::signbit(*previous) != std::signbit(output) || std::isnan(*previous));
  if (restart) {
    std::optional<double> direction;
    {
      auto g = devices.get(out.device_id);
      if (!g || !(*g)->device) return std::nullopt;
      // The current direction is read from the device, and the inner scope releases it before the
      // action is built. If it is unknown, no action is sent.
      direction = (*g)->device->get_live(Accessor{Quantity::PumpDirection, std::nullopt}, out.index);
    }
    if (!direction) return std::nullopt;
    // Converting NaN or a value outside 0 to 255 to a byte is undefined, so both are dealt with
    // first.
    const double clamped = std::clamp(std::isnan(*direction) ? 0.0 : *direction, 0.0, 255.0);
    // A pump reporting 1 is started with 2; any other reading, such as 2 or 0, gives 1.
    const std::uint8_t next = static_cast<std::uint8_t>(clamped) == 1 ? 2 : 1;
    auto cmd = common::action::pump::start::ActionCommand::make(n);
    if (in_range) {
      orv_protocol::command::pump::start::Command c;
      c.mode = 0;
      c.status = next;
      c.rate_units = out.units;
      c.rate = pump_rate(output);
      cmd.commands[out.index] = c;
    }
    return envelope(out.device_id, common::action::codes::Start, std::move(cmd));
  }
  auto cmd = common::action::pump::change_speed::ActionCommand::make(n);
  if (in_range)
    cmd.commands[out.index] = orv_protocol::command::pump::change_speed::Command{out.units, pump_rate(output)};
  return envelope(out.device_id, common::action::codes::ChangeSpeed, std::move(cmd));
}

}  // namespace orv_types::pid::accessor
