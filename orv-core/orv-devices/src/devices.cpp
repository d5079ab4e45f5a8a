#include "orv_devices/devices.hpp"

#include <spdlog/spdlog.h>

#include "detail.hpp"

#include "orv_devices/balance/device.hpp"
#include "orv_devices/mass_flow/meter.hpp"
#include "orv_devices/optical_density/device.hpp"
#include "orv_devices/ph/device.hpp"
#include "orv_devices/pressure/device.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"
#include "orv_devices/pump/syringe/pump.hpp"
#include "orv_devices/temperature/device.hpp"
#include "orv_devices/test_device/device.hpp"
#include "orv_devices/valve/pinch.hpp"
#include "orv_devices/valve/solenoid.hpp"
#include "orv_devices/virtual_device/device.hpp"

namespace orv_devices {

using common::device::kinds::Type;
using common::interface::Interface;

namespace {

template <class M>
std::unique_ptr<Device> boxed(M m) {
  return std::make_unique<M>(std::move(m));
}

std::unique_ptr<Device> build(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const Interface i = msg.interface;
  const bool other = msg.mapping.sub_kind != 0;
  switch (msg.mapping.kind) {
    case Type::PeristalticPump: return boxed(pump::peristaltic::Pump::make(n, i, msg.mapping.sub_kind));
    case Type::SyringePump: return boxed(pump::syringe::Pump::make(n, i, msg.mapping.sub_kind));
    case Type::SolenoidValve: return boxed(valve::solenoid::SolenoidValve::make(n));
    case Type::PinchValve: return boxed(valve::pinch::PinchValve::make(n, i, other));
    case Type::PhProbe: return boxed(ph::PhProbe::make(n, i, other));
    case Type::OpticalDensity: return boxed(optical_density::OpticalDensityProbe::make(n, i, other));
    case Type::VirtualDevice: return boxed(virtual_device::VirtualDevice::make(i, msg.mapping.sub_kind));
    case Type::MassFlowMeter: return boxed(mass_flow::meter::MassFlowMeter::make(n, i));
    case Type::PressureTransducer: return boxed(pressure::transducer::PressureTransducer::make(n, i, other));
    case Type::Balance: return boxed(balance::Balance::make(n, i, other));
    case Type::TestDevice: return boxed(test_device::Test::make(n, i, msg.mapping.sub_kind));
    case Type::TemperatureProbe: {
      std::optional<temperature::TemperatureProbe> prior;
      if (msg.json) {
        auto r = temperature::TemperatureProbe::read_record(*msg.json);
        if (r) prior.emplace(std::move(r).value());
        else spdlog::error("{}", r.error().text());
      }
      return boxed(temperature::TemperatureProbe::make(n, i, prior ? &*prior : nullptr));
    }
    default: return nullptr;
  }
}

class Hooks final : public orv_types::device::DeviceModelHooks {
 public:
  std::uint8_t child_block(const Device& device, const AddDeviceMessage&) const override {
    const auto* v = device.as<virtual_device::VirtualDevice>();
    return v && v->is_tff() ? virtual_device::kChildren : 0;
  }
  std::optional<std::vector<std::pair<orv_types::device::DeviceObj, AddDeviceMessage>>> after_add_device(
      Device& device, const AddDeviceMessage& message) const override {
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
  auto d = build(message);
  if (d) d->update_recordable(message.defaults.record);
  return d;
}

orv_util::Result<std::optional<std::pair<ActionResponse, std::uint8_t>>, common::error::Error>
json_to_interface_message(const common::json::Json& action, orv_types::device::DeviceList& devices) {
  using Out = std::optional<std::pair<ActionResponse, std::uint8_t>>;
  if (!action.is_object()) return Out{};
  auto it = action.find("device_id");
  if (it == action.end()) return Out{};
  std::uint64_t raw = 0;
  if (it->is_number_unsigned()) raw = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) raw = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else return Out{};
  if (raw > 255) return Out{};
  const auto id = static_cast<std::uint8_t>(raw);

  std::uint8_t handler = id;
  {
    auto g = devices.get(id);
    if (!g) return Out{};
    const auto& base = (*g)->device->base();
    if (base.interface == Interface::Virtual) {
      if (!base.virtual_device_id)
        return orv_util::err(common::error::Error(common::device::error::Error::invalid_virtual_device_id(id)));
      handler = *base.virtual_device_id;
    }
  }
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
  auto r = (*g)->device->handle_action(action, id);
  if (!r) return orv_util::err(std::move(r).error());
  return Out{std::make_pair(std::move(r).value(), handler)};
}

void register_types() {
  using orv_types::device::register_device_t_model;
  orv_types::device::register_types();
  register_device_t_model<pump::peristaltic::Pump>("peristaltic_pump");
  register_device_t_model<pump::syringe::Pump>("syringe_pump");
  register_device_t_model<valve::solenoid::SolenoidValve>("solenoid_valve");
  register_device_t_model<valve::pinch::PinchValve>("pinch_valve");
  register_device_t_model<temperature::TemperatureProbe>("temperature_probe");
  register_device_t_model<ph::PhProbe>("ph_probe");
  register_device_t_model<mass_flow::meter::MassFlowMeter>("mass_flow_meter");
  register_device_t_model<pressure::transducer::PressureTransducer>("pressure_transducer");
  register_device_t_model<balance::Balance>("balance");
  register_device_t_model<test_device::Test>("test_device");
  register_device_t_model<optical_density::OpticalDensityProbe>("optical_density");
  orv_types::device::Registry::global().add(
      "virtual_device", [](const common::json::Json& v) -> common::json::Result<std::unique_ptr<Device>> {
        auto r = virtual_device::VirtualDevice::read_record(v);
        if (!r) return orv_util::err(std::move(r).error());
        return std::unique_ptr<Device>(std::make_unique<virtual_device::VirtualDevice>(std::move(r).value()));
      });
  orv_types::device::set_device_model_hooks(std::make_shared<Hooks>());
}

}  // namespace orv_devices
