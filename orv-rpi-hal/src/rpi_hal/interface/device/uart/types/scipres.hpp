/*
 * Declares a driver of the same shape as the Ohaus one: a parser and a reading, the name as the
 * sole setting, and base-class behavior for boot, polling and stop. Received messages reach it
 * through update, and to_status_data later builds a frame from its state without changing it.
 */
#pragma once
// SciLog pressure monitor on a UART.

#include "hal_drivers/pressure/transducer/scilog.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::types::scipres {

// Unit code of the reported pressures (psi).
inline constexpr uint8_t kUnitPsi = 1;

class Device final : public UartDevice {
 public:
  FreshReading<hal_drivers::pressure::transducer::scilog::Response> reading;
  hal_drivers::pressure::transducer::scilog::Parser parser;

  std::string debug_text() const override;
  rpi_hal::error::Result<MessageQueue> handle_command(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                                      ParsedFrame& parsed) override;
  rpi_hal::error::Status update(MessageQueue& rx_queue) override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_data(uint8_t device_id,
                                                                                        uint64_t now_ms) const override;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_data(
      const device::DeviceBase& base) const override {
    return name_set_config_reply(base);
  }
  // type_name turns this into "scipres", which make_device needs to build the same driver again.
  Type as_type() const override { return Type::SciPres; }
};

}  // namespace rpi_hal::interface::device::uart::types::scipres
