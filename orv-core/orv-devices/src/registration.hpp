#pragma once
// Each device kind's own source enters its model in the device registry and
// builds it from an add-device message, so a kind's record readers are
// instantiated in its file only.

#include <memory>

#include "orv_devices/devices.hpp"

namespace orv_devices::registration {

void register_peristaltic_pump();
std::unique_ptr<Device> build_peristaltic_pump(const AddDeviceMessage& msg);
void register_syringe_pump();
std::unique_ptr<Device> build_syringe_pump(const AddDeviceMessage& msg);
void register_solenoid_valve();
std::unique_ptr<Device> build_solenoid_valve(const AddDeviceMessage& msg);
void register_pinch_valve();
std::unique_ptr<Device> build_pinch_valve(const AddDeviceMessage& msg);
void register_temperature_probe();
std::unique_ptr<Device> build_temperature_probe(const AddDeviceMessage& msg);
void register_ph_probe();
std::unique_ptr<Device> build_ph_probe(const AddDeviceMessage& msg);
void register_mass_flow_meter();
std::unique_ptr<Device> build_mass_flow_meter(const AddDeviceMessage& msg);
void register_pressure_transducer();
std::unique_ptr<Device> build_pressure_transducer(const AddDeviceMessage& msg);
void register_balance();
std::unique_ptr<Device> build_balance(const AddDeviceMessage& msg);
void register_test_device();
std::unique_ptr<Device> build_test_device(const AddDeviceMessage& msg);
void register_optical_density();
std::unique_ptr<Device> build_optical_density(const AddDeviceMessage& msg);
void register_virtual_device();
std::unique_ptr<Device> build_virtual_device(const AddDeviceMessage& msg);

}  // namespace orv_devices::registration
