/*
 * Wraps one pH device record as the PhProbe class and hands most behaviour to the templates in
 * logic. make fills the record before the object exists, so later calls find sized channel lists
 * and a chosen config. Recording, simulation parameters and live readings work on that same
 * record. The registration functions tie the class to the type name "ph_probe" and build it from
 * an add-device message.
 */
#include "orv_devices/ph/device.hpp"

#include "logic.hpp"
#include "registration.hpp"

namespace orv_devices::ph {

PhProbe PhProbe::make(std::size_t size, common::interface::Interface interface, bool flag) {
  Record r;
  r.base = common::device::DeviceBase::from_type("ph_probe");
  logic::build(r, size, interface, flag);
  return PhProbe(std::move(r));
}

orv_types::device::DeviceResult<orv_types::device::ActionResponse> PhProbe::handle_action(
    const common::json::Json& action, std::uint8_t) {
  return logic::handle_action(device, action);
}

orv_types::device::DeviceResult<orv_types::device::ActionResponse> PhProbe::update(
    const common::interface::InterfaceMessage& message) {
  // Only the response half of the reply leaves the class; the command id is dropped here.
  auto r = ORV_TRY(logic::update(device, message));
  return std::move(r.response);
}

orv_types::recordable::types::RecordableStream PhProbe::to_recordable_stream(std::int64_t now) {
  return logic::to_recordable_stream(device, now);
}

void PhProbe::update_recordable(bool record) { detail::set_record(device.recorded, &Recordable::v, record); }

std::optional<common::json::Json> PhProbe::get_sim_params() const { return logic::get_sim_params(device); }

// Hardware probes ignore the parameters without an error, and the result is empty either way.
std::optional<common::json::Json> PhProbe::set_sim_params(std::vector<orv_param::SimParam> params) {
  if (is_sim(device.config)) detail::set_sim_params(device.live, device.emulated, &Live::ph, params);
  return std::nullopt;
}

std::optional<double> PhProbe::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t channel) const {
  return logic::get_live(device, a, channel);
}

}  // namespace orv_devices::ph

namespace orv_devices::registration {

void register_ph_probe() { orv_types::device::register_device_t_model<ph::PhProbe>("ph_probe"); }

// A sub kind other than 0 becomes the flag, which keeps build from choosing the hardware config
// even when the interface is not Sim.
std::unique_ptr<Device> build_ph_probe(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  const bool other = msg.mapping.sub_kind != 0;
  return std::make_unique<ph::PhProbe>(ph::PhProbe::make(n, i, other));
}

}  // namespace orv_devices::registration
