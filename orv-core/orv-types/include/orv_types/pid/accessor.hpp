#pragma once
// References to one live quantity of one channel of one device.

#include <cstdint>
#include <optional>

#include "common/device/kinds.hpp"
#include "common/error/error.hpp"
#include "orv_util/result.hpp"

namespace orv_types::pid::accessor {

// Quantity codes of an accessor.
enum class Quantity : std::uint8_t {
  Flow = 0,             // mass_flow_meter: 0 mL/min, 1 mL/h, 2 L/min, 3 L/h
  Ph = 1,               // ph_probe
  Pressure = 2,         // pressure_transducer: 0 torr, 1 psi, 2 atm, 3 Pa, 4 bar
  Temperature = 3,      // temperature_probe: 0 °C, 1 °F, 2 K
  Weight = 4,           // balance: 0 g, 1 oz, 2 lb, 3 kg, 4 carat, 5 newton
  PumpFlowRate = 5,     // peristaltic_pump: 1 µL/min, 2 µL/s, 3 mL/min, 4 mL/s
  Reserved6 = 6,        // answered by no device kind; units 0 to 3
  PumpDirection = 7,    // peristaltic_pump
  Reserved8 = 8,        // answered by no device kind
  ValvePosition = 9,    // pinch_valve
  OpticalDensity = 10,  // optical_density: 0 to 3, the channel's first to fourth reading
};

// The requested accessor of a controller creation request.
struct CreateAccessorData {
  std::uint8_t kind = 0;
  std::uint8_t units = 0;
  std::uint8_t device_id = 0;
  std::uint64_t index = 0;
  bool operator==(const CreateAccessorData&) const = default;
};

// A validated quantity with its unit code where the quantity has units.
struct Accessor {
  Quantity quantity = Quantity::Flow;
  std::optional<std::uint8_t> units;
  bool operator==(const Accessor&) const = default;
};

// The stored accessor; `device_type` and `device_size` are snapshots taken
// when it was made.
struct AccessorData {
  std::uint8_t kind = 0;
  std::uint8_t units = 0;
  std::uint8_t device_id = 0;
  std::uint16_t device_type = 0;  // kind code as unsigned 16-bit
  std::uint64_t device_size = 0;
  std::uint64_t index = 0;

  // Validates the quantity, then the unit code for quantities with units.
  // Fails with "Invalid accessor kind" or "Invalid accessor units".
  orv_util::Result<Accessor, common::error::Error> try_into() const;

  // An accessor for a device of the given kind and channel count; fails with
  // "Invalid accessor index" when the index is not below the channel count.
  static orv_util::Result<AccessorData, common::error::Error> new_from_data(const CreateAccessorData& data,
                                                                            common::device::kinds::Type device_kind,
                                                                            std::uint64_t device_size);

  bool operator==(const AccessorData&) const = default;
};

}  // namespace orv_types::pid::accessor
