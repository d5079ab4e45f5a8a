/*
 * Turns a JSON number into a protocol version: 0 gives V1, and any other number or an unreadable
 * value gives an error.
 */
#include "orv_devices/records.hpp"

namespace orv_devices {

common::json::Result<common::interface::OrvaneProtocol> ProtocolCodec::read(const common::json::Json& v) {
  auto n = common::json::Codec<std::uint8_t>::read(v);
  if (!n) return orv_util::err(std::move(n).error());
  if (*n != 0)
    return orv_util::err(common::json::Error::invalid_value(std::to_string(*n), "0"));
  return common::interface::OrvaneProtocol::V1;
}

}  // namespace orv_devices
