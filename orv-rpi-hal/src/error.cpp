/*
 * Turns the three layers of error values into text: bus errors, instrument driver errors, and the
 * general error that wraps both. In each layer display() gives a prefixed message and debug() a
 * constructor-like form, and both choose by the variant's active alternative. The general error
 * delegates to the nested value's own methods, so a change of wording in an inner layer also shows
 * in the outer text.
 */
#include "rpi_hal/error.hpp"

#include <fmt/format.h>

namespace rpi_hal {

namespace pal::error {

namespace {
// Merges several lambdas into one callable, so std::visit picks the handler by the alternative's
// type.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Handlers are matched by type, so their order is free, but an alternative without a handler does
// not compile.
std::string inner(const Error::Value& v) {
  return std::visit(
      overloaded{
          [](MockUartError) { return std::string("MockUart"); }, [](MockSpiError) { return std::string("MockSpi"); },
          [](MockGpioError) { return std::string("MockGpio"); },
          [](MockI2cError e) { return std::string(e == MockI2cError::MockI2c ? "MockI2c" : "FeatureNotSupported"); },
          [](Mcp23017Error) { return std::string(); }},
      v);
}
const char* variant_name(const Error::Value& v) {
  // Indexed by position in Value (Spi, Uart, I2c, Gpio, MCP23017), which differs from the order in
  // which the enums are declared. A new alternative needs an entry here and in display_prefix.
  static constexpr const char* kNames[] = {"Spi", "Uart", "I2c", "Gpio", "MCP23017"};
  return kNames[v.index()];
}
const char* display_prefix(const Error::Value& v) {
  // The last entry has no colon because inner() returns an empty string for it.
  static constexpr const char* kNames[] = {"Spi error: ", "Uart error: ", "I2c error: ", "Gpio error: ", "MCP23017"};
  return kNames[v.index()];
}
}  // namespace

std::string Error::display() const { return display_prefix(value_) + inner(value_); }

std::string Error::debug() const {
  // Returns early so that the empty inner text does not produce "MCP23017()".
  if (std::holds_alternative<Mcp23017Error>(value_)) return "MCP23017";
  return fmt::format("{}({})", variant_name(value_), inner(value_));
}

}  // namespace pal::error

namespace interface::device::uart::types::error {

namespace {
// Escapes quotes and backslashes only, so a"b becomes "a\"b"; control characters pass through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

// The rejected text is quoted here too, so an empty or space-padded name stays visible: foo gives
// InvalidType: "foo".
std::string Error::display() const {
  switch (value_.index()) {
    case 0: return "InvalidType: " + quoted(std::get<0>(value_).text);
    case 1: return "InvalidConfig: " + quoted(std::get<1>(value_).text);
    case 2: return std::string("Ohaus: ") + hal_drivers::balance::ohaus::name(std::get<2>(value_));
    case 3: return std::string("Pp6: ") + hal_drivers::motor_control::tmc::tmcm6214::name(std::get<3>(value_));
    default: return std::string("SciPres: ") + hal_drivers::pressure::transducer::scilog::name(std::get<4>(value_));
  }
}

std::string Error::debug() const {
  switch (value_.index()) {
    case 0: return "InvalidType(" + quoted(std::get<0>(value_).text) + ")";
    case 1: return "InvalidConfig(" + quoted(std::get<1>(value_).text) + ")";
    case 2: return fmt::format("Ohaus({})", hal_drivers::balance::ohaus::name(std::get<2>(value_)));
    case 3: return fmt::format("Pp6({})", hal_drivers::motor_control::tmc::tmcm6214::name(std::get<3>(value_)));
    default: return fmt::format("SciPres({})", hal_drivers::pressure::transducer::scilog::name(std::get<4>(value_)));
  }
}

}  // namespace interface::device::uart::types::error

namespace error {

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

std::string Error::display() const {
  switch (value_.index()) {
    // Uses the nested display text, so a mock SPI failure reads "Bus: Spi error: MockSpi", while
    // debug() gives "Bus(Spi(MockSpi))".
    case 0: return "Bus: " + std::get<0>(value_).display();
    case 1: return "Mcp3201: " + hal_drivers::adc::mcp3201::debug(std::get<1>(value_));
    case 2: return "Mcp492x: " + hal_drivers::dac::mcp492x::debug(std::get<2>(value_));
    case 3: return "ProtocolError: " + std::get<3>(value_).debug_string();
    // Unlike the bus case, this embeds the nested debug form, as in UartDevice:
    // InvalidType("foo").
    case 4: return "UartDevice: " + std::get<4>(value_).debug();
    case 5: return "InvalidPeriph: " + std::get<5>(value_).text;
    // Display inserts the text raw; debug() quotes and escapes it.
    case 6: return "Custom: " + std::get<6>(value_).text;
    default: return "NoneType";
  }
}

std::string Error::debug() const {
  switch (value_.index()) {
    case 0: return "Bus(" + std::get<0>(value_).debug() + ")";
    case 1: return "Mcp3201(" + hal_drivers::adc::mcp3201::debug(std::get<1>(value_)) + ")";
    case 2: return "Mcp492x(" + hal_drivers::dac::mcp492x::debug(std::get<2>(value_)) + ")";
    case 3: return "ProtocolError(" + std::get<3>(value_).debug_string() + ")";
    case 4: return "UartDevice(" + std::get<4>(value_).debug() + ")";
    case 5: return "InvalidPeriph(" + quoted(std::get<5>(value_).text) + ")";
    case 6: return "Custom(" + quoted(std::get<6>(value_).text) + ")";
    default: return "NoneType";
  }
}

}  // namespace error

}  // namespace rpi_hal
