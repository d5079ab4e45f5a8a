/*
 * Keeps a solenoid valve's state in memory only, using a record built for simulation whatever
 * interface the add-device message names. A position action writes the live channels directly, and
 * incoming interface messages change nothing. Recording samples the positions that the last
 * actions left behind.
 */
#include "orv_devices/valve/solenoid.hpp"

#include "../detail.hpp"
#include "common/action/set_config.hpp"
#include "registration.hpp"

namespace orv_devices::valve::solenoid {

using namespace orv_devices::detail;
namespace act = common::action;
using orv_types::device::DeviceResult;

SolenoidValve SolenoidValve::make(std::size_t size) {
  return SolenoidValve(Record::with_channels(common::device::DeviceBase::from_type("solenoid_valve"), size, Sim{}));
}

DeviceResult<ActionResponse> SolenoidValve::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      // Without a flag, recording stays as it was and the response is the same.
      if (a.record) set_record(device.recorded, &Recordable::p, *a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetConfig: {
      auto a = ORV_TRY(read<act::set_config::Form2>(v));
      // The record's own handler applies the base settings. Other methods read the channel count
      // afresh on each call, so they follow whatever count it leaves.
      device.handle_sim_set_config_action(a.command.base);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetPosition: {
      auto a = ORV_TRY(read<act::valve::solenoid::set_position::ActionCommand>(v));
      const auto& entries = a.command.commands;
      // The whole list fits before any channel moves.
      if (entries.size() > device.live.size()) return orv_util::err(invalid_index(device.live.size()));
      // A null entry leaves its channel where it is, as does a list that ends early: one entry on
      // a three-channel valve moves the first channel only.
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i]) device.live[i].position = entries[i]->position;
      return ActionResponse{};
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> SolenoidValve::update(const common::interface::InterfaceMessage&) {
  // The message is not inspected, so a tick and any other message both succeed without moving a
  // channel.
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream SolenoidValve::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::valve::solenoid::Entry;
  std::vector<E> entries;
  // Stops at the shorter of the live and recorded lists, so neither is indexed past its end.
  for (std::size_t i = 0; i < device.live.size() && i < device.recorded.size(); ++i)
    put_sample(entries, device.live.size(), i, &E::p, device.recorded[i].p.update(now, device.live[i].position));
  return orv_types::recordable::types::valve::solenoid::Stream{std::move(entries)};
}

void SolenoidValve::update_recordable(bool record) { set_record(device.recorded, &Recordable::p, record); }

}  // namespace orv_devices::valve::solenoid

namespace orv_devices::registration {

void register_solenoid_valve() {
  orv_types::device::register_device_t_model<valve::solenoid::SolenoidValve>("solenoid_valve");
}

std::unique_ptr<Device> build_solenoid_valve(const AddDeviceMessage& msg) {
  // Only the size is used; the message's interface and sub_kind have no effect on the valve built.
  const std::size_t n = msg.mapping.size;
  return std::make_unique<valve::solenoid::SolenoidValve>(valve::solenoid::SolenoidValve::make(n));
}

}  // namespace orv_devices::registration
