/*
 * Stands in for the serial ports in memory: read consumes the bytes waiting in rx_data_, and write
 * records each block in a bounded log.
 */
#include "rpi_hal/pal.hpp"

#include <algorithm>

namespace rpi_hal::pal {

size_t MockUart::read(std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), rx_data_.size());
  std::copy_n(rx_data_.begin(), n, buffer.begin());
  rx_data_.erase(rx_data_.begin(), rx_data_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t MockUart::write(std::span<const uint8_t> bytes) {
  if (tx_log_.size() == kTxLogCapacity) tx_log_.pop_front();
  tx_log_.emplace_back(bytes.begin(), bytes.end());
  return bytes.size();
}

// The port is replaced whole, so unread bytes and the write log are lost.
rpi_hal::error::Status Pal::modify_uart(periphs::uart::UartIndex i, const interface::config::UartOpenOptions&) {
  uarts_[static_cast<size_t>(i)] = MockUart();
  return orv_util::Ok{};
}

}  // namespace rpi_hal::pal
