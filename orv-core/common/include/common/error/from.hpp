#pragma once
// Wrapping the errors of the packages below `common` into the common error.

#include "common/error/error.hpp"
#include "common/interface/error.hpp"

namespace orv_protocol::error {
class Error;
}
namespace orv_protocol::device {
class Error;
}
namespace rpi_hal::error {
class Error;
}

namespace common::error {

Error from_protocol(const orv_protocol::error::Error& e);
Error from_protocol_device(const orv_protocol::device::Error& e);
Error from_rpi_pal(const rpi_hal::error::Error& e);
// The link error that holds a protocol error (its text does not show it).
common::interface::error::Error interface_from_protocol(const orv_protocol::error::Error& e);

}  // namespace common::error
