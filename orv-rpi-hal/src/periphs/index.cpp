/*
 * Converts between the text names of the peripherals and their index values, with PeriphIndex
 * holding either a mio or a uart index. parse tries both kinds, and to_mio or to_uart then gives
 * the index only if the kind fits, otherwise an error naming the peripheral held.
 */
#include "rpi_hal/periphs/index.hpp"

namespace rpi_hal::periphs {

namespace mio {
error::Result<MioIndex> mio_index(std::string_view text) {
  if (text == "mio0") return MioIndex::Zero;
  if (text == "mio1") return MioIndex::One;
  if (text == "mio2") return MioIndex::Two;
  return orv_util::err(error::Error::invalid_periph(std::string(text)));
}
std::string to_string(MioIndex i) { return "mio" + std::to_string(static_cast<int>(i)); }
}  // namespace mio

namespace uart {
error::Result<UartIndex> uart_index(std::string_view text) {
  if (text == "uart2") return UartIndex::Two;
  if (text == "uart3") return UartIndex::Three;
  if (text == "uart4") return UartIndex::Four;
  if (text == "uart5") return UartIndex::Five;
  return orv_util::err(error::Error::invalid_periph(std::string(text)));
}
// UART names start at 2 while the values start at 0, so value 1 prints as uart3. uart_index must
// mirror this shift, or names would not survive a round trip.
std::string to_string(UartIndex i) { return "uart" + std::to_string(static_cast<int>(i) + 2); }
const char* name(UartIndex i) {
  static constexpr const char* kNames[] = {"Two", "Three", "Four", "Five"};
  return kNames[static_cast<size_t>(i)];
}
}  // namespace uart

error::Result<PeriphIndex> PeriphIndex::parse(std::string_view text) {
  if (auto m = mio::mio_index(text)) return PeriphIndex(*m);
  if (auto u = uart::uart_index(text)) return PeriphIndex(*u);
  return orv_util::err(error::Error::invalid_periph(std::string(text)));
}

error::Result<mio::MioIndex> PeriphIndex::to_mio() const {
  if (const auto* m = std::get_if<mio::MioIndex>(&value_)) return *m;
  return orv_util::err(error::Error::invalid_periph(to_string()));
}

error::Result<uart::UartIndex> PeriphIndex::to_uart() const {
  if (const auto* u = std::get_if<uart::UartIndex>(&value_)) return *u;
  return orv_util::err(error::Error::invalid_periph(to_string()));
}

// The kind is lost: uart3 gives 1, a number that a mio channel can have too.
uint8_t PeriphIndex::number() const {
  return std::visit([](auto i) { return static_cast<uint8_t>(i); }, value_);
}

std::string PeriphIndex::to_string() const {
  if (const auto* m = std::get_if<mio::MioIndex>(&value_)) return mio::to_string(*m);
  return uart::to_string(std::get<uart::UartIndex>(value_));
}

}  // namespace rpi_hal::periphs
