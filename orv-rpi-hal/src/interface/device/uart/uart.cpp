/*
 * Turns a configured type name into a serial driver and ties that driver to a device id, a name
 * and a UART number. make_device and type_from_config share one lookup, so they accept the same
 * names. A UartDeviceObj owns its driver and can describe itself as a create message, whose type
 * name leads make_device back to the same driver. The two free functions at the end handle a
 * set-config command whose sole setting is the name.
 */
#include "rpi_hal/interface/device/uart.hpp"

#include "frames.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "rpi_hal/interface/device/uart/types/ohaus.hpp"
#include "rpi_hal/interface/device/uart/types/pp6.hpp"
#include "rpi_hal/interface/device/uart/types/scipres.hpp"

namespace rpi_hal::interface::device::uart {

namespace types {

// The match is exact and case-sensitive: "pp6" is found, "PP6" gives nullopt. Each name must stay
// equal to the one type_name returns, or a create message could not be read back.
std::optional<Type> type_from_name(std::string_view name) {
  if (name == "ohaus") return Type::Ohaus;
  if (name == "pp6") return Type::Pp6;
  if (name == "scipres") return Type::SciPres;
  return std::nullopt;
}

const char* type_name(Type t) {
  switch (t) {
    case Type::Ohaus: return "ohaus";
    case Type::Pp6: return "pp6";
    case Type::SciPres: return "scipres";
  }
  return "";
}

rpi_hal::error::Result<Type> type_from_config(const config::UartConfig& config) {
  if (auto t = type_from_name(config.type)) return *t;
  return orv_util::err(rpi_hal::error::Error::invalid_periph(config.type));
}

}  // namespace types

error::Result<std::unique_ptr<UartDevice>> make_device(std::string_view type_name) {
  using Ptr = std::unique_ptr<UartDevice>;
  const auto t = types::type_from_name(type_name);
  if (!t) return orv_util::err(error::Error(error::UartDeviceError(types::error::InvalidType{std::string(type_name)})));
  switch (*t) {
    case types::Type::Ohaus: return Ptr(std::make_unique<types::ohaus::Device>());
    case types::Type::Pp6: return Ptr(std::make_unique<types::pp6::Device>());
    case types::Type::SciPres: return Ptr(std::make_unique<types::scipres::Device>());
  }
  return orv_util::err(error::Error(error::NoneType{}));
}

UartDeviceObj::UartDeviceObj(uint8_t device_id, std::string_view name, bool is_uart, uint8_t periph_index,
                             std::unique_ptr<UartDevice> driver)
    : base(device_id, is_uart, periph_index), device(std::move(driver)) {
  base.set_name(name);
}

// Valid numbers are 0 to 3, which stand for uart2 to uart5. A device that is not on a UART is
// refused with its mio channel named in the error.
error::Result<periphs::uart::UartIndex> UartDeviceObj::to_uart_peripheral() const {
  if (!base.is_uart || base.periph_index > 3)
    return orv_util::err(error::Error::invalid_periph(
        periphs::PeriphIndex(static_cast<periphs::mio::MioIndex>(base.periph_index % 3)).to_string()));
  return static_cast<periphs::uart::UartIndex>(base.periph_index);
}

messages::CreateDeviceMessage UartDeviceObj::to_create_message() const {
  config::UartOpenOptions options;
  // The reported settings are these constants, not values read back from the port.
  options.baud = 115200;
  options.data_bits = 8;
  options.stop_bits = 1;
  options.parity = config::Parity::None;
  options.mode = config::UartMode(config::Rs232Config{config::Rs232Mode::Fast});
  config::UartConfig uart;
  uart.type = types::type_name(device->as_type());
  uart.settings = options;
  uart.config = device->to_config_json();
  // The mask keeps the cast within the four UARTs; 1 gives uart3.
  uart.periph = static_cast<periphs::uart::UartIndex>(base.periph_index & 3);
  return messages::CreateDeviceMessage{base.device_id, base.name, uart};
}

error::Status handle_name_set_config(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                     ParsedFrame& parsed) {
  namespace sc = orv_protocol::command::types::common::set_config;
  auto record = frames::decode<sc::Commands>(frame, parsed);
  if (!record) return orv_util::err(error::Error(record.error()));
  if (record->name) base.set_name(record->name->view());
  // Set even when the record holds no name. OrvPal::handle_command tests this flag to decide
  // whether to return a create message.
  parsed.config_changed = true;
  // Built after set_name, so the reply carries the name now in force.
  auto reply = name_set_config_reply(base);
  if (!reply) return orv_util::err(error::Error(reply.error()));
  base.enqueue_response_data(*reply);
  return orv_util::Ok{};
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> name_set_config_reply(
    const device::DeviceBase& base) {
  namespace sc = orv_protocol::command::types::common::set_config;
  sc::Commands record;
  record.name = orv_protocol::Text<32>::from(base.name);
  return frames::reply(record, base.device_id, frames::kSetConfig);
}

}  // namespace rpi_hal::interface::device::uart
