/*
 * Gathers the failures of four mock buses and the MCP23017 into one comparable value with two text
 * forms.
 */
#pragma once
// Errors of the board buses and of their mock interfaces.

#include <cstdint>
#include <string>
#include <variant>

namespace rpi_hal::pal::error {

enum class MockUartError : uint8_t { MockUart };
enum class MockSpiError : uint8_t { MockSpi };
enum class MockGpioError : uint8_t { MockGpio };
enum class MockI2cError : uint8_t { MockI2c, FeatureNotSupported };

// Carries no detail, so two of these are equal and the text consists of the name alone.
struct Mcp23017Error {
  bool operator==(const Mcp23017Error&) const = default;
};

class Error {
 public:
  using Value = std::variant<MockSpiError, MockUartError, MockI2cError, MockGpioError, Mcp23017Error>;
  explicit Error(Value v) : value_(v) {}

  const Value& value() const { return value_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const Error&) const = default;

 private:
  // The alternative's position selects its name from tables, so their order must follow Value.
  Value value_;
};

}  // namespace rpi_hal::pal::error
