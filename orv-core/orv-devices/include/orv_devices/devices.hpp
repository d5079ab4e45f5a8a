#pragma once
// The device factory, the action router and the registration of the models.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orv_types/device/list.hpp"

namespace orv_devices {

using orv_types::device::ActionResponse;
using orv_types::device::AddDeviceMessage;
using orv_types::device::Device;

// The device described by the message, recording switched by its defaults;
// nothing for a kind without a model here.
std::unique_ptr<Device> create_device(const AddDeviceMessage& message);

// The children to store right after `device` (a filtration system's six).
std::optional<std::vector<std::pair<orv_types::device::DeviceObj, AddDeviceMessage>>> after_add_device(
    Device& device, const AddDeviceMessage& message);
// The ids of the children removed with `device`.
std::optional<std::vector<std::uint8_t>> before_delete_device(Device& device);

// Routes a device action to the device that handles it; nothing when
// "device_id" names no device. Gives the response and the handling id.
orv_util::Result<std::optional<std::pair<ActionResponse, std::uint8_t>>, common::error::Error>
json_to_interface_message(const common::json::Json& action, orv_types::device::DeviceList& devices);

// Enters every model's type tag in the device registry and installs the
// device list's hooks for children.
void register_types();

}  // namespace orv_devices
