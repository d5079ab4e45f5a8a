/*
 * Implements a pressure transducer that is either simulated or driven through frames, with its
 * readings held in torr. make settles which of the two it is, and is_sim then steers tares,
 * updates and simulation parameters. Actions first go through shared_action, and only codes it
 * leaves unanswered reach the switch here. On hardware, update fills the readings from status
 * messages; in simulation, ticks move them.
 */
#include "orv_devices/pressure/device.hpp"

#include "../detail.hpp"
#include "registration.hpp"

namespace orv_devices::pressure::transducer {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command;
using orv_types::device::DeviceResult;

namespace {
constexpr Labels kLabels{"Pressure", "torr", "torr/s"};
void init_live(Live& l) { l.torr = 0.0f; }
}  // namespace

PressureTransducer PressureTransducer::make(std::size_t size, common::interface::Interface interface, bool flag) {
  return PressureTransducer(
      sim_or_hardware<Record>("pressure_transducer", size, interface, flag, init_live, [](std::size_t n) {
        return types::scilog::config::Config{
            types::scilog::config::SciLog{{}, std::vector<types::scilog::config::SciLogConfig>(n)}};
      }));
}

DeviceResult<ActionResponse> PressureTransducer::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  // A filled result, whether success or error, is final; an empty one lets the switch below look
  // at the code.
  if (auto r = shared_action(*this, v, *code, init_live, true)) return std::move(*r);
  switch (*code) {
    case act::codes::Tare: {
      // The payload is read before the mode is checked, so on hardware a malformed tare gives the
      // read error and a well-formed one is refused as an invalid action.
      auto a = ORV_TRY(read<act::pressure::transducer::tare::ActionCommand>(v));
      if (!is_sim()) return orv_util::err(invalid_action(v));
      // A simulated tare zeroes the flagged readings, as the balance's does.
      return zero_flagged(device.live, &Live::torr, a.command.commands);
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> PressureTransducer::update(const common::interface::InterfaceMessage& m) {
  if (is_sim()) {
    if (auto now = tick_of(m)) step(device.live, device.emulated, &Live::torr, *now);
    return ActionResponse{};
  }
  auto cmd = ORV_TRY(parse(m));
  if (cmd.markers.command == proto::types::common::set_config::kCommandId)
    return ORV_TRY(name_reply(device, cmd)).response;
  // torr_per_unit goes along so that the pressure can be stored in torr, the unit get_live and the
  // labels rely on.
  if (cmd.markers.command == orv_protocol::protocol::v1::command_id::kStatus)
    return ORV_TRY(unit_status(device, cmd, &Live::torr, &proto::pressure::transducer::status::Command::pressure,
                               proto::pressure::transducer::status::torr_per_unit))
        .response;
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream PressureTransducer::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::pressure::transducer::Entry;
  return orv_types::recordable::types::pressure::transducer::Stream{
      stream<E>(device.live, device.recorded, &Live::torr, &Recordable::v, &E::v, now)};
}

void PressureTransducer::update_recordable(bool record) { set_record(device.recorded, &Recordable::v, record); }

std::optional<Json> PressureTransducer::get_sim_params() const {
  if (!is_sim()) return std::nullopt;
  return detail::get_sim_params(device.live, device.emulated, &Live::torr, kLabels);
}

std::optional<Json> PressureTransducer::set_sim_params(std::vector<orv_param::SimParam> params) {
  // Has no effect on a hardware transducer, and returns nothing in either case.
  if (is_sim()) detail::set_sim_params(device.live, device.emulated, &Live::torr, params);
  return std::nullopt;
}

std::optional<double> PressureTransducer::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  if (a.quantity != orv_types::pid::accessor::Quantity::Pressure || i >= device.live.size() || !device.live[i].torr)
    return std::nullopt;
  // Factors from torr, indexed by the accessor's unit number. A reading of 100 torr gives 100 for
  // units 0 and 13332.2 for units 3; missing units count as 0.
  static constexpr float kFactor[] = {1.0f, 0.0193368f, 0.00131579f, 133.322f, 0.00133322f};
  const std::uint8_t u = a.units.value_or(0);
  // The table has five entries, so a larger unit number must stop here before it is used as an
  // index.
  if (u > 4) return std::nullopt;
  return static_cast<double>(*device.live[i].torr * kFactor[u]);
}

}  // namespace orv_devices::pressure::transducer

namespace orv_devices::registration {

void register_pressure_transducer() {
  orv_types::device::register_device_t_model<pressure::transducer::PressureTransducer>("pressure_transducer");
}

std::unique_ptr<Device> build_pressure_transducer(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  // A sub kind other than 0 sets the flag handed to make.
  const bool other = msg.mapping.sub_kind != 0;
  return std::make_unique<pressure::transducer::PressureTransducer>(
      pressure::transducer::PressureTransducer::make(n, i, other));
}

}  // namespace orv_devices::registration
