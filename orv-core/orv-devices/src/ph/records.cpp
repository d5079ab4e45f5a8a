/*
 * Builds the V1 hardware config of a pH probe, with one default entry per channel.
 */
#include "orv_devices/ph/records.hpp"

namespace orv_devices::ph::types::orvane::config {

Config new_orvane(std::size_t count) {
  return ConfigT<std::vector<OrvaneConfig>>{common::interface::OrvaneProtocol::V1, std::vector<OrvaneConfig>(count)};
}

}  // namespace orv_devices::ph::types::orvane::config
