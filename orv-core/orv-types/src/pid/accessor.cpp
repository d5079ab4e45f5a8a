/*
 * Checks accessor data from requests: one step bounds the index by the device's size, the other
 * turns the raw kind and units into a typed accessor.
 */
#include "orv_types/pid/accessor.hpp"

namespace orv_types::pid::accessor {

orv_util::Result<Accessor, common::error::Error> AccessorData::try_into() const {
  if (kind > 10) return orv_util::err(common::error::Error::custom("Invalid accessor kind"));
  const auto q = static_cast<Quantity>(kind);
  int highest = -1;  // -1: the quantity has no units
  switch (q) {
    case Quantity::Flow:
    case Quantity::Reserved6:
    case Quantity::OpticalDensity: highest = 3; break;
    case Quantity::Pressure:
    case Quantity::PumpFlowRate: highest = 4; break;
    case Quantity::Temperature: highest = 2; break;
    case Quantity::Weight: highest = 5; break;
    default: break;
  }
  // Units are dropped here whatever their value, so they cannot make such a quantity fail.
  if (highest < 0) return Accessor{q, std::nullopt};
  // `highest` is inclusive: Temperature accepts 0, 1 and 2 and refuses 3.
  if (units > highest) return orv_util::err(common::error::Error::custom("Invalid accessor units"));
  return Accessor{q, units};
}

orv_util::Result<AccessorData, common::error::Error> AccessorData::new_from_data(
    const CreateAccessorData& data, common::device::kinds::Type device_kind, std::uint64_t device_size) {
  // With a device_size of 0 every index is refused.
  if (data.index >= device_size) {
    return orv_util::err(common::error::Error::custom("Invalid accessor index"));
  }
  return AccessorData{data.kind,   data.units, data.device_id, common::device::kinds::to_wire(device_kind),
                      device_size, data.index};
}

}  // namespace orv_types::pid::accessor
