#pragma once
// Errors of the serial links.

#include <string>
#include <variant>

#include "common/error/error.hpp"

namespace orv_bg::comm::serial::error {

// A failure of the asynchronous serial port layer.
struct SerialPortError {
  std::string message;
  bool operator==(const SerialPortError&) const = default;
};

class Error {
 public:
  Error(common::error::Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Error(SerialPortError e) : v_(std::move(e)) {}       // NOLINT(google-explicit-constructor)

  // The common error's text unchanged, or "serial port error: <message>".
  std::string text() const;
  std::string debug() const;
  // The common error, when that is the variant.
  const common::error::Error* common() const { return std::get_if<common::error::Error>(&v_); }

 private:
  std::variant<common::error::Error, SerialPortError> v_;
};

}  // namespace orv_bg::comm::serial::error
