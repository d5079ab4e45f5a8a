#pragma once
// Accessors of registered devices, and controller outputs as device actions.

#include <optional>

#include "common/json/json.hpp"
#include "orv_types/device/device.hpp"
#include "orv_types/pid/accessor.hpp"

namespace orv_types::device {
class DeviceList;
}

namespace orv_types::pid::accessor {

// The stored accessor for `device`: its kind and channel count; "Invalid
// accessor index" when the index is not below the channel count.
orv_util::Result<AccessorData, common::error::Error> new_from_data_and_device(const CreateAccessorData& data,
                                                                              const device::Device& device);

// The device action that drives the output channel with `output`: a pinch
// valve position, or a pump speed change (a restart when the sign flips).
// None for other kinds, a missing pump, a pump without a direction reading,
// and an output that is NaN or infinite.
std::optional<common::json::Json> to_action(const AccessorData& out, double output, std::optional<double> previous,
                                            const device::DeviceList& devices);

}  // namespace orv_types::pid::accessor
