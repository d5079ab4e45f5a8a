#pragma once
// The board's peripheral layer: the UART instruments and analog pumps answer
// protocol-v1 frames like field devices. Single-threaded: one owner calls it.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_protocol/data.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/mio.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/pal.hpp"
#include "rpi_hal/periphs/uart.hpp"

namespace rpi_hal::interface {

struct DeviceList {
  std::unordered_map<uint8_t, device::uart::UartDeviceObj> uart_devices;
  std::unordered_map<uint8_t, device::mio::MioDevice> mio_devices;
};

}  // namespace rpi_hal::interface

namespace rpi_hal {

using Frame = std::pair<orv_protocol::data::Data, uint8_t>;

class OrvPal {
 public:
  // Wall clock in whole milliseconds since the Unix epoch.
  using Clock = std::function<uint64_t()>;
  static uint64_t system_now_ms();

  // Blocks while the analog channels settle.
  static error::Result<OrvPal> create(Clock clock = system_now_ms);
  // The layer before the settle wait: the caller waits
  // `periphs::mio::MioPeriphs::settle_time`, then calls `settled`.
  static error::Result<OrvPal> create_unsettled(Clock clock = system_now_ms);
  void settled() { peripherals.mio.settled(); }

  error::Status create_device(interface::messages::CreateDeviceMessage message);
  error::Status create_devices(std::vector<interface::messages::CreateDeviceMessage> messages);
  error::Status boot();
  error::Status events(interface::device::device::Instant tick);
  error::Result<std::vector<Frame>> generate_status_messages(interface::device::device::Instant tick);
  error::Result<std::optional<interface::messages::CreateDeviceMessage>> handle_command(
      const orv_protocol::data::Data& frame, uint8_t device_id);
  error::Status estop();
  error::Status handle_message(const interface::messages::PalMessage& message);

  periphs::Peripherals peripherals;
  pal::Pal pal;
  interface::DeviceList devices;

 private:
  OrvPal(pal::Pal p, Clock clock) : pal(std::move(p)), clock_(std::move(clock)) {}
  uint64_t now_ms() const { return clock_(); }
  void queue_batch(periphs::uart::Periph& uart, interface::device::MessageQueue batch, size_t lo_capacity);
  void transmit_step(interface::device::uart::UartDeviceObj& device, periphs::uart::Periph& uart, pal::MockUart& port,
                     uint64_t now);
  void receive(periphs::uart::Periph& uart, pal::MockUart& port, uint64_t now);
  error::Status apply(periphs::mio::Periph& channel, const periphs::mio::MioCommand& command, uint64_t now);

  Clock clock_;
};

}  // namespace rpi_hal
