#pragma once
// A UART instrument: its driver with identity, reply frames and received data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/periphs/index.hpp"

namespace rpi_hal::interface::device::uart {

namespace types {
// Driver type names: "ohaus", "pp6", "scipres" (case-sensitive).
std::optional<Type> type_from_name(std::string_view name);
const char* type_name(Type t);
// From a configuration: an unknown name is InvalidPeriph with the name.
rpi_hal::error::Result<Type> type_from_config(const config::UartConfig& config);
}  // namespace types

// Builds a new driver; an unknown name is UartDevice(InvalidType(name)).
error::Result<std::unique_ptr<UartDevice>> make_device(std::string_view type_name);

// The latest instrument reading with the time it arrived.
template <class T>
struct FreshReading {
  static constexpr uint64_t kFreshMs = 2000;
  std::optional<uint64_t> last_reading;
  std::optional<T> reading;

  void update(T r, uint64_t ticks) {
    reading = std::move(r);
    last_reading = ticks;
  }
  // Fresh strictly below 2000 ms after its arrival.
  const T* fresh(uint64_t now_ms) const {
    if (!reading || !last_reading || now_ms >= *last_reading + kFreshMs) return nullptr;
    return &*reading;
  }
};

struct UartDeviceObj {
  device::DeviceBase base;
  MessageQueue rx_queue;
  std::unique_ptr<UartDevice> device;

  UartDeviceObj(uint8_t device_id, std::string_view name, bool is_uart, uint8_t periph_index,
                std::unique_ptr<UartDevice> driver);

  error::Result<std::optional<MessageQueue>> boot(uint64_t now_ms) { return device->boot(now_ms); }
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_response(uint64_t now_ms) const {
    return device->to_status_data(base.device_id, now_ms);
  }
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_response() const {
    return device->to_set_config_data(base);
  }
  error::Result<periphs::uart::UartIndex> to_uart_peripheral() const;
  messages::CreateDeviceMessage to_create_message() const;
};

// Common name-only set_config of the text-line instruments: applies a
// present name, marks the configuration changed and queues the reply.
error::Status handle_name_set_config(device::DeviceBase& base, const orv_protocol::data::Data& frame,
                                     ParsedFrame& parsed);
orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> name_set_config_reply(
    const device::DeviceBase& base);

}  // namespace rpi_hal::interface::device::uart
