#pragma once
// UART owner of the board. The ports are mock ports: they deliver only bytes
// placed in them and keep a bounded log of what was written.

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/periphs/index.hpp"

namespace rpi_hal::pal {

class MockUart {
 public:
  static constexpr size_t kTxLogCapacity = 256;

  // Copies as many waiting bytes as fit into `buffer`; the rest stay queued.
  size_t read(std::span<uint8_t> buffer);
  // Logs a copy of the bytes; the oldest chunk goes once the log is full.
  size_t write(std::span<const uint8_t> bytes);

  // Test hooks: bytes for the next reads, and the chunks written so far.
  void inject(std::span<const uint8_t> bytes) { rx_data_.insert(rx_data_.end(), bytes.begin(), bytes.end()); }
  const std::deque<std::vector<uint8_t>>& tx_log() const { return tx_log_; }
  size_t pending_rx() const { return rx_data_.size(); }

 private:
  std::deque<uint8_t> rx_data_;
  std::deque<std::vector<uint8_t>> tx_log_;
};

class Pal {
 public:
  static rpi_hal::error::Result<Pal> new_with_options() { return Pal(); }

  MockUart& uart(periphs::uart::UartIndex i) { return uarts_[static_cast<size_t>(i)]; }
  const MockUart& uart(periphs::uart::UartIndex i) const { return uarts_[static_cast<size_t>(i)]; }
  // Reopens a UART: a fresh port replaces the old one.
  rpi_hal::error::Status modify_uart(periphs::uart::UartIndex i, const interface::config::UartOpenOptions& options);
  uint8_t mcp23017_address() const { return mcp23017_address_; }

 private:
  std::array<MockUart, 4> uarts_{};
  uint8_t mcp23017_address_ = 0x20;
};

}  // namespace rpi_hal::pal
