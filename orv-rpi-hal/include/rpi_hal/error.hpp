/*
 * Gathers the errors of the drivers, the protocol and the platform layer, plus three kinds of its
 * own, into one variant, so that functions can return Result or Status with a single error type.
 * Implicit constructors turn lower-level errors into it on return. Callers inspect the variant
 * through value() or ask for text, and equality compares both the kind and its content.
 */
#pragma once
// The peripheral layer's error.

#include <string>
#include <variant>

#include "hal_drivers/adc/mcp3201.hpp"
#include "hal_drivers/dac/mcp492x.hpp"
#include "orv_protocol/error.hpp"
#include "rpi_hal/interface/device/uart/types/error.hpp"
#include "rpi_hal/pal/error.hpp"

namespace rpi_hal::error {

using UartDeviceError = interface::device::uart::types::error::Error;

struct InvalidPeriph {
  std::string text;
  bool operator==(const InvalidPeriph&) const = default;
};
struct Custom {
  std::string text;
  bool operator==(const Custom&) const = default;
};
// Carries no data, so two of them are always equal.
struct NoneType {
  bool operator==(const NoneType&) const = default;
};

class Error {
 public:
  using Value = std::variant<pal::error::Error, hal_drivers::adc::mcp3201::Error, hal_drivers::dac::mcp492x::Error,
                             orv_protocol::error::Error, UartDeviceError, InvalidPeriph, Custom, NoneType>;

  Error(Value v) : value_(std::move(v)) {}
  // Needed beside the constructor from Value: C++ allows one user-defined conversion implicitly,
  // and going through the variant would take two.
  Error(orv_protocol::error::Error e) : value_(e) {}
  Error(UartDeviceError e) : value_(std::move(e)) {}
  // Wraps twice, first as a UART device error and then in the variant, so the result holds
  // UartDeviceError and not the inner type.
  Error(UartDeviceError::Pp6 e) : value_(UartDeviceError(e)) {}
  Error(UartDeviceError::Ohaus e) : value_(UartDeviceError(e)) {}
  Error(UartDeviceError::SciPres e) : value_(UartDeviceError(e)) {}

  static Error invalid_periph(std::string text) { return Error(InvalidPeriph{std::move(text)}); }
  static Error custom(std::string text) { return Error(Custom{std::move(text)}); }

  const Value& value() const { return value_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const Error&) const = default;

 private:
  Value value_;
};

template <class T>
using Result = orv_util::Result<T, Error>;
using Status = orv_util::Status<Error>;

}  // namespace rpi_hal::error
