#pragma once
// Board channel names: "mio0".."mio2" and "uart2".."uart5".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "rpi_hal/error.hpp"

namespace rpi_hal::periphs::mio {
enum class MioIndex : uint8_t { Zero = 0, One, Two };
error::Result<MioIndex> mio_index(std::string_view text);
std::string to_string(MioIndex i);
}  // namespace rpi_hal::periphs::mio

namespace rpi_hal::periphs::uart {
enum class UartIndex : uint8_t { Two = 0, Three, Four, Five };
error::Result<UartIndex> uart_index(std::string_view text);
std::string to_string(UartIndex i);
// Diagnostic name: "Two", "Three", "Four", "Five".
const char* name(UartIndex i);
}  // namespace rpi_hal::periphs::uart

namespace rpi_hal::periphs {

class PeriphIndex {
 public:
  PeriphIndex(mio::MioIndex i) : value_(i) {}
  PeriphIndex(uart::UartIndex i) : value_(i) {}

  // A mio text first, else a uart text; anything else is InvalidPeriph.
  static error::Result<PeriphIndex> parse(std::string_view text);

  bool is_mio() const { return std::holds_alternative<mio::MioIndex>(value_); }
  bool is_uart() const { return std::holds_alternative<uart::UartIndex>(value_); }
  error::Result<mio::MioIndex> to_mio() const;
  error::Result<uart::UartIndex> to_uart() const;
  // Raw channel number (0..2 or 0..3).
  uint8_t number() const;
  std::string to_string() const;

  bool operator==(const PeriphIndex&) const = default;
  auto operator<=>(const PeriphIndex&) const = default;

 private:
  std::variant<mio::MioIndex, uart::UartIndex> value_;
};

}  // namespace rpi_hal::periphs
