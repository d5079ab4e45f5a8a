/*
 * Gives an error's text from the wrapped common error when there is one, and from the serial port
 * error otherwise.
 */
#include "orv_bg/comm/serial/error.hpp"

namespace orv_bg::comm::serial::error {

std::string Error::text() const {
  if (auto* c = common()) return c->text();
  return "serial port error: " + std::get<SerialPortError>(v_).message;
}

std::string Error::debug() const {
  if (auto* c = common()) return "Common(" + c->debug() + ")";
  return "SerialPort(" + std::get<SerialPortError>(v_).message + ")";
}

}  // namespace orv_bg::comm::serial::error
