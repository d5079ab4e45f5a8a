#pragma once
// Per-UART record: transmit queues, receive buffer and transmit state.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/periphs/index.hpp"
#include "rpi_hal/periphs/mio.hpp"

namespace rpi_hal::periphs::uart {

using interface::device::MessageQueue;
using interface::device::UartTransmitMessage;

enum class UartTxStatus : uint8_t { Idle, Transmit, WaitingForResponse };
const char* name(UartTxStatus s);

inline constexpr size_t kRxBufferSize = 4096;
inline constexpr uint64_t kDefaultResponseTimeoutMs = 1000;

class Periph {
 public:
  explicit Periph(UartIndex i) : index(i) {}

  std::optional<UartTransmitMessage> pending;
  uint64_t sent_at_ms = 0;
  uint64_t timeout_ms = 0;
  UartTxStatus tx_status = UartTxStatus::Idle;
  std::deque<std::optional<MessageQueue>> hi_pri;
  MessageQueue current;
  MessageQueue lo_pri;
  std::array<uint8_t, kRxBufferSize> rx_buffer{};
  size_t rx_len = 0;
  UartIndex index;
  // Reply bytes still owed by an exchange abandoned at an emergency stop,
  // dropped as they arrive until its time-out.
  size_t late_remaining = 0;
  uint64_t late_deadline_ms = 0;

  std::vector<uint8_t> take_rx_data();
  void clear_hi_pri() { hi_pri.clear(); }
  // Keeps the newest `capacity` low-priority messages.
  void cut_lo_pri(size_t capacity);
  // Free part of the receive buffer.
  std::span<uint8_t> rx_free() { return std::span(rx_buffer).subspan(rx_len); }
};

// Makes `message` the pending one, discarding any earlier pending message.
inline void store_pending(std::optional<UartTransmitMessage>& slot, UartTransmitMessage message) {
  slot = std::move(message);
}

struct UartPeriphs {
  std::array<Periph, 4> channels{Periph(UartIndex::Two), Periph(UartIndex::Three), Periph(UartIndex::Four),
                                 Periph(UartIndex::Five)};
  Periph& at(UartIndex i) { return channels[static_cast<size_t>(i)]; }
  error::Status configure_mcp23017() { return orv_util::Ok{}; }
  // RS-485 is only wired on uart2 and uart3.
  static error::Status modify_mcp23017(UartIndex index, const interface::config::UartOpenOptions& options);
};

}  // namespace rpi_hal::periphs::uart

namespace rpi_hal::periphs {

struct Peripherals {
  mio::MioPeriphs mio;
  uart::UartPeriphs uart;
};

}  // namespace rpi_hal::periphs
