#pragma once
// The device mapping of a peripheral-layer device announcement.

#include "common/device/kinds.hpp"
#include "common/error/error.hpp"
#include "orv_util/result.hpp"
#include "rpi_hal/interface/messages.hpp"

namespace orv_types::device {

// An analog pump channel gives (peristaltic_pump, 1, 1); a UART device maps by
// its driver name; an unknown name fails with the peripheral layer's error.
orv_util::Result<common::device::kinds::DeviceMapping, common::error::Error> mapping_from_pal(
    const rpi_hal::interface::messages::CreateDeviceMessage& message);

}  // namespace orv_types::device
