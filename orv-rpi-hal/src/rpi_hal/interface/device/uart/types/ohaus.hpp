/*
 * Declares a driver that pairs a parser with the reading it reports in status frames. It overrides
 * no boot, polling or stop method, so those come from the UartDevice base, and its config reply
 * holds nothing but the name.
 */
#pragma once
// Ohaus balance on a UART.

#include "hal_drivers/balance/ohaus.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::types::ohaus {

class Device final : public UartDevice {
 public:
  FreshReading<hal_drivers::balance::ohaus::Response> reading;
  hal_drivers::balance::ohaus::Parser parser;

  std::string debug_text() const override;
  rpi_hal::error::Result<MessageQueue> handle_command(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                                      ParsedFrame& parsed) override;
  // OrvPal::events calls this after each transmit step, also when rx_queue is empty.
  rpi_hal::error::Status update(MessageQueue& rx_queue) override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_data(uint8_t device_id,
                                                                                        uint64_t now_ms) const override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_data(
      const device::DeviceBase& base) const override {
    return name_set_config_reply(base);
  }
  // Goes into create messages as "ohaus", the name from which make_device builds this class.
  Type as_type() const override { return Type::Ohaus; }
};

}  // namespace rpi_hal::interface::device::uart::types::ohaus
