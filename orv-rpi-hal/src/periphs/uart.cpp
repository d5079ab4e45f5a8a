/*
 * Holds the small operations on a port's receive buffer and low-priority queue, and checks that a
 * requested line mode fits the port.
 */
#include "rpi_hal/periphs/uart.hpp"

namespace rpi_hal::periphs::uart {

const char* name(UartTxStatus s) {
  switch (s) {
    case UartTxStatus::Idle: return "Idle";
    case UartTxStatus::Transmit: return "Transmit";
    case UartTxStatus::WaitingForResponse: return "WaitingForResponse";
  }
  return "";
}

std::vector<uint8_t> Periph::take_rx_data() {
  std::vector<uint8_t> out(rx_buffer.begin(), rx_buffer.begin() + static_cast<std::ptrdiff_t>(rx_len));
  // Only the length is reset; the old bytes stay until later reads overwrite them.
  rx_len = 0;
  return out;
}

// The oldest entries go first; a capacity of 0 empties the queue.
void Periph::cut_lo_pri(size_t capacity) {
  while (lo_pri.size() > capacity) lo_pri.pop_front();
}

error::Status UartPeriphs::modify_mcp23017(UartIndex index, const interface::config::UartOpenOptions& options) {
  const bool rs485 = options.mode && std::holds_alternative<interface::config::Rs485Config>(*options.mode);
  // RS485 is accepted on uart2 and uart3 alone; options without a mode pass.
  if (rs485 && (index == UartIndex::Four || index == UartIndex::Five))
    return orv_util::err(error::Error::custom(std::string(name(index)) + " is not RS485 capable."));
  return orv_util::Ok{};
}

}  // namespace rpi_hal::periphs::uart
