/*
 * Wraps errors from the protocol and hardware libraries as common errors, storing a display text
 * and a debug string made at the time of conversion.
 */
#include "common/error/from.hpp"

#include "orv_protocol/device/pump.hpp"
#include "orv_protocol/error.hpp"
#include "rpi_hal/error.hpp"

namespace common::error {

Error from_protocol(const orv_protocol::error::Error& e) {
  return Error::protocol(ForeignError::of(e, "Protocol", e.debug_string()));
}

Error from_protocol_device(const orv_protocol::device::Error& e) {
  return Error::protocol_device(ForeignError::of(e, "ProtocolDevice", e.debug_string()));
}

Error from_rpi_pal(const rpi_hal::error::Error& e) {
  // Unlike the protocol errors, which get a fixed word as display text, this one keeps the
  // library's own.
  return Error::rpi_pal(ForeignError::of(e, e.display(), e.debug()));
}

common::interface::error::Error interface_from_protocol(const orv_protocol::error::Error& e) {
  return common::interface::error::Error::protocol(ForeignError::of(e, "ProtocolError", e.debug_string()));
}

}  // namespace common::error
