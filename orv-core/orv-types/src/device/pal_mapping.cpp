/*
 * Finds the device mapping for a hardware create message: a UART configuration is resolved to its
 * driver type and looked up by name, and other configurations get the mapping for no type.
 */
#include "orv_types/device/pal_mapping.hpp"

#include "rpi_hal/interface/device/uart.hpp"

namespace orv_types::device {

orv_util::Result<common::device::kinds::DeviceMapping, common::error::Error> mapping_from_pal(
    const rpi_hal::interface::messages::CreateDeviceMessage& message) {
  const auto* uart = std::get_if<rpi_hal::interface::config::UartConfig>(&message.config);
  // Dereferenced without a test, so the table must have an entry for the empty type.
  if (!uart) return *common::device::kinds::mapping_from_pal_uart_type(std::nullopt);
  auto t = rpi_hal::interface::device::uart::types::type_from_config(*uart);
  if (!t) {
    const auto& e = t.error();
    return orv_util::err(common::error::Error::rpi_pal(common::error::ForeignError::of(e, e.display(), e.debug())));
  }
  // Every driver type has a row.
  return *common::device::kinds::mapping_from_pal_uart_type(rpi_hal::interface::device::uart::types::type_name(*t));
}

}  // namespace orv_types::device
