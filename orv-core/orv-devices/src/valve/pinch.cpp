/*
 * Keeps the open fraction of each pinch valve channel, which changes along one of two paths. In
 * simulation a position action writes the fraction at once, clamped to 0 to 1. On hardware the
 * action becomes a frame, and the fraction changes when a status message arrives through update.
 * Recording and live readings both take their values from that fraction.
 */
#include "orv_devices/valve/pinch.hpp"

#include "../detail.hpp"
#include "orv_protocol/command/valve.hpp"
#include "registration.hpp"

namespace orv_devices::valve::pinch {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command;
using orv_types::device::DeviceResult;

namespace {
// Given to both the builder in make and the shared action handler, so a channel initialised by
// either starts fully open.
void init_live(Live& l) { l.pct_open = 1.0f; }
}  // namespace

PinchValve PinchValve::make(std::size_t size, common::interface::Interface interface, bool flag) {
  // The last argument builds a hardware config with one default entry per channel.
  return PinchValve(sim_or_hardware<Record>("pinch_valve", size, interface, flag, init_live, [](std::size_t n) {
    return types::orvane::config::Config{
        types::orvane::config::Orvane{{}, std::vector<types::orvane::config::OrvaneConfig>(n)}};
  }));
}

DeviceResult<ActionResponse> PinchValve::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  // A result here, whether success or error, ends the action. The switch below sees only what the
  // shared handler did not take.
  if (auto r = shared_action(*this, v, *code, init_live, false)) return std::move(*r);
  switch (*code) {
    case act::codes::SetPosition: {
      auto a = ORV_TRY(read<act::valve::pinch::set_position::ActionCommand>(v));
      const auto& entries = a.command.commands;
      if (is_sim()) {
        // The whole list fits before any channel moves.
        if (entries.size() > device.live.size()) return orv_util::err(invalid_index(device.live.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (!entries[i]) continue;
          float p = entries[i]->position;
          // A position outside the range is pulled to the nearest end instead of being refused:
          // 1.3 becomes 1.0 and -0.2 becomes 0.0.
          if (p < 0.0f) p = 0.0f;
          if (p > 1.0f) p = 1.0f;
          device.live[i].pct_open = p;
        }
        return ActionResponse{};
      }
      proto::valve::pinch::set_position::Commands list{entries};
      // Unlike the simulated path, extra entries are dropped instead of refused: five entries for
      // a two-channel valve send the first two. A shorter list is sent at its own length.
      if (list.entries.size() > device.live.size()) list.entries.resize(device.live.size());
      auto m = ORV_TRY(frame(device.base, a.device_id, proto::valve::pinch::set_position::kCommandId, list));
      return ActionResponse::from(std::move(m));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> PinchValve::update(const common::interface::InterfaceMessage& m) {
  if (is_sim()) return ActionResponse{};
  auto cmd = ORV_TRY(parse(m));
  if (cmd.markers.command == proto::types::common::set_config::kCommandId)
    return ORV_TRY(name_reply(device, cmd)).response;
  if (cmd.markers.command == orv_protocol::protocol::v1::command_id::kStatus) {
    auto s = ORV_TRY(decode<proto::valve::pinch::status::Commands>(cmd));
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      // Entries before the first index out of range have already been applied when this error
      // returns.
      if (i >= device.live.size()) return orv_util::err(invalid_index(device.live.size()));
      device.live[i].pct_open = s.entries[i].position;
    }
  }
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream PinchValve::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::valve::pinch::Entry;
  std::vector<E> entries;
  // Stopping at the shorter list keeps both indexes in range, and put_sample receives the channel
  // index so a sample stays tied to its channel.
  for (std::size_t i = 0; i < device.live.size() && i < device.recorded.size(); ++i)
    put_sample(entries, device.live.size(), i, &E::p, device.recorded[i].p.update(now, device.live[i].pct_open));
  return orv_types::recordable::types::valve::pinch::Stream{std::move(entries)};
}

void PinchValve::update_recordable(bool record) { set_record(device.recorded, &Recordable::p, record); }

std::optional<double> PinchValve::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  // The accessor's units are not looked at; the result is the plain fraction, such as 0.5 for half
  // open.
  if (a.quantity != orv_types::pid::accessor::Quantity::ValvePosition || i >= device.live.size()) return std::nullopt;
  return static_cast<double>(device.live[i].pct_open);
}

}  // namespace orv_devices::valve::pinch

namespace orv_devices::registration {

void register_pinch_valve() { orv_types::device::register_device_t_model<valve::pinch::PinchValve>("pinch_valve"); }

std::unique_ptr<Device> build_pinch_valve(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  const bool other = msg.mapping.sub_kind != 0;
  return std::make_unique<valve::pinch::PinchValve>(valve::pinch::PinchValve::make(n, i, other));
}

}  // namespace orv_devices::registration
