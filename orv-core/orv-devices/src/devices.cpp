/*
 * Builds devices from add messages and routes JSON actions to the device that must answer them.
 * create_device registers the types and hooks once, then picks a builder by kind. The hooks let a
 * filtration controller claim, create and remove its children along with itself.
 * json_to_interface_message sends an action for a virtual child first to the child and then to its
 * controller.
 */
#include "orv_devices/devices.hpp"

#include <mutex>

#include "detail.hpp"
#include "registration.hpp"

#include "orv_devices/virtual_device/device.hpp"

namespace orv_devices {

using common::device::kinds::Type;
using common::interface::Interface;

namespace {

std::unique_ptr<Device> build(const AddDeviceMessage& msg) {
  using namespace registration;
  switch (msg.mapping.kind) {
    case Type::PeristalticPump: return build_peristaltic_pump(msg);
    case Type::SyringePump: return build_syringe_pump(msg);
    case Type::SolenoidValve: return build_solenoid_valve(msg);
    case Type::PinchValve: return build_pinch_valve(msg);
    case Type::PhProbe: return build_ph_probe(msg);
    case Type::OpticalDensity: return build_optical_density(msg);
    case Type::VirtualDevice: return build_virtual_device(msg);
    case Type::MassFlowMeter: return build_mass_flow_meter(msg);
    case Type::PressureTransducer: return build_pressure_transducer(msg);
    case Type::Balance: return build_balance(msg);
    case Type::TestDevice: return build_test_device(msg);
    case Type::TemperatureProbe: return build_temperature_probe(msg);
    default: return nullptr;
  }
}

class Hooks final : public orv_types::device::DeviceModelHooks {
 public:
  // The count of ids reserved after the parent: a filtration system at id 10 needs 11 to 16, and
  // any other device needs none.
  std::uint8_t child_block(const Device& device, const AddDeviceMessage&) const override {
    const auto* v = device.as<virtual_device::VirtualDevice>();
    return v && v->is_tff() ? virtual_device::kChildren : 0;
  }
  std::optional<std::vector<std::pair<orv_types::device::DeviceObj, AddDeviceMessage>>> after_add_device(
      Device& device, const AddDeviceMessage& message) const override {
    // The namespace qualification is needed: the bare name would find this member first and
    // recurse without end.
    return orv_devices::after_add_device(device, message);
  }
  std::optional<std::vector<std::uint8_t>> before_delete_device(Device& device) const override {
    return orv_devices::before_delete_device(device);
  }
};

}  // namespace

std::optional<std::vector<std::pair<orv_types::device::DeviceObj, AddDeviceMessage>>> after_add_device(
    Device& device, const AddDeviceMessage& message) {
  auto* v = device.as_mut<virtual_device::VirtualDevice>();
  if (!v) return std::nullopt;
  return v->generate_nodes(message);
}

std::optional<std::vector<std::uint8_t>> before_delete_device(Device& device) {
  const auto* v = device.as<virtual_device::VirtualDevice>();
  if (!v) return std::nullopt;
  return v->device_ids();
}

std::unique_ptr<Device> create_device(const AddDeviceMessage& message) {
  // The registry and the children hooks are in place before the first device exists.
  static std::once_flag registered;
  // Concurrent first callers wait here until registration has finished, and later calls skip it.
  std::call_once(registered, register_types);
  auto d = build(message);
  // An unknown kind leaves `d` null, so the recording default is applied only to a device that was
  // built.
  if (d) d->update_recordable(message.defaults.record);
  return d;
}

// An empty result without an error means the action names no usable device: no object, no valid
// id, or an id not in the list. The returned number is the id of the device that answered, which
// may differ from the one addressed.
orv_util::Result<std::optional<std::pair<ActionResponse, std::uint8_t>>, common::error::Error>
json_to_interface_message(const common::json::Json& action, orv_types::device::DeviceList& devices) {
  using Out = std::optional<std::pair<ActionResponse, std::uint8_t>>;
  if (!action.is_object()) return Out{};
  auto it = action.find("device_id");
  if (it == action.end()) return Out{};
  std::uint64_t raw = 0;
  if (it->is_number_unsigned())
    raw = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    raw = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else
    return Out{};
  // Checked before narrowing, since 256 would otherwise wrap to id 0.
  if (raw > 255) return Out{};
  const auto id = static_cast<std::uint8_t>(raw);

  std::uint8_t handler = id;
  {
    // The inner scope drops `g` before get_mut asks for write access to entries of the same list.
    auto g = devices.get(id);
    if (!g) return Out{};
    const auto& base = (*g)->device->base();
    if (base.interface == Interface::Virtual) {
      if (!base.virtual_device_id)
        return orv_util::err(common::error::Error(common::device::error::Error::invalid_virtual_device_id(id)));
      handler = *base.virtual_device_id;
    }
  }
  // For child 12 of controller 10, child 12 handles the action first and an error there stops it.
  // Unless it is UpdateRecord, the child's answer is then dropped and controller 10 handles the
  // same action.
  if (handler != id) {
    if (auto child = devices.get_mut(id)) {
      auto r = (*child)->device->handle_action(action, id);
      if (!r) return orv_util::err(std::move(r).error());
      // Recording switches belong to the child alone: its answer is the answer.
      if (detail::action_code(action) == common::action::codes::UpdateRecord)
        return Out{std::make_pair(std::move(r).value(), id)};
    }
  }
  auto g = devices.get_mut(handler);
  if (!g) return Out{};
  // The original id is passed on so that a controller can tell which child is meant.
  auto r = (*g)->device->handle_action(action, id);
  if (!r) return orv_util::err(std::move(r).error());
  return Out{std::make_pair(std::move(r).value(), handler)};
}

void register_types() {
  using namespace registration;
  orv_types::device::register_types();
  register_peristaltic_pump();
  register_syringe_pump();
  register_solenoid_valve();
  register_pinch_valve();
  register_temperature_probe();
  register_ph_probe();
  register_mass_flow_meter();
  register_pressure_transducer();
  register_balance();
  register_test_device();
  register_optical_density();
  register_virtual_device();
  orv_types::device::set_device_model_hooks(std::make_shared<Hooks>());
}

}  // namespace orv_devices
