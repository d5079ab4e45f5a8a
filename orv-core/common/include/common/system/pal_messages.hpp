#pragma once
// Configured peripheral devices to and from the peripheral layer's
// create-device messages.

#include "common/error/error.hpp"
#include "common/system/pal.hpp"
#include "orv_util/result.hpp"
#include "rpi_hal/interface/messages.hpp"

namespace common::system::pal {

// One configured device with its peripheral key.
struct PalDeviceData {
  const PeriphKey& key;
  const PalDevice& device;
};

// device_id 255; unreadable options fall back (UART: none; channel: the
// default calibration and timing 50, 100, 10).
orv_util::Result<rpi_hal::interface::messages::CreateDeviceMessage, error::Error> to_create_device_message(
    const PalDeviceData& data);

orv_util::Result<PalDevice, error::Error> pal_device_from_message(
    rpi_hal::interface::messages::CreateDeviceMessage message);

}  // namespace common::system::pal
