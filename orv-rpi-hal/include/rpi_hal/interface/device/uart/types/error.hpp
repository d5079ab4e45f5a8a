/*
 * Wraps a failure from one of three instrument drivers, or a rejected type or configuration text,
 * in one comparable value that can be rendered as display or debug text.
 */
#pragma once
// Errors of the UART instrument drivers.

#include <string>
#include <variant>

#include "hal_drivers/balance/ohaus.hpp"
#include "hal_drivers/motor_control/tmc/tmcm6214.hpp"
#include "hal_drivers/pressure/transducer/scilog.hpp"

namespace rpi_hal::interface::device::uart::types::error {

struct InvalidType {
  std::string text;
  bool operator==(const InvalidType&) const = default;
};
struct InvalidConfig {
  std::string text;
  bool operator==(const InvalidConfig&) const = default;
};

class Error {
 public:
  using Ohaus = hal_drivers::balance::ohaus::Error;
  using Pp6 = hal_drivers::motor_control::tmc::tmcm6214::Error;
  using SciPres = hal_drivers::pressure::transducer::scilog::Error;
  using Value = std::variant<InvalidType, InvalidConfig, Ohaus, Pp6, SciPres>;

  Error(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const Error&) const = default;

 private:
  // display() and debug() pick their text by the active alternative's index, so reordering Value
  // means renumbering their cases too.
  Value value_;
};

}  // namespace rpi_hal::interface::device::uart::types::error
