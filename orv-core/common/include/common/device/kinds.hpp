#pragma once
// Device kinds, hardware model codes and the (kind, channels, sub-kind) mapping
// the device factory builds from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/device/error.hpp"
#include "orv_util/result.hpp"

namespace common::device::kinds {

enum class Type : std::int16_t {
  VirtualDevice = -3,
  TestDevice = -2,
  Unknown = -1,
  PeristalticPump = 0,
  SyringePump = 1,
  DiaphragmPump = 2,
  PistonPump = 3,
  SolenoidValve = 4,
  RotaryValve = 5,
  PinchValve = 6,
  TemperatureProbe = 7,
  PhProbe = 8,
  OpticalDensity = 9,
  Mixer = 10,
  CartesianRobot = 11,
  ScadaRobot = 12,
  CollaborativeRobot = 13,
  Led = 14,
  DissolvedOxygen = 15,
  MassFlowMeter = 16,
  MassFlowController = 17,
  PressureController = 18,
  PressureTransducer = 19,
  Balance = 20,
  LoadCell = 21,
  StepperMotor = 22,
  ServoMotor = 23,
  BrushlessMotor = 24,
  Solenoid = 25,
  Button = 26,
  Switch = 27,
};

// The external text, e.g. "peristaltic_pump".
std::string_view as_str(Type t);
// The member name, e.g. "PeristalticPump" (diagnostic form).
std::string_view member_name(Type t);
// Exact, case-sensitive match against the 31 kind texts.
orv_util::Result<Type, common::device::error::Error> type_from_str(std::string_view text);
// True for the kinds the device factory builds.
bool has_model(Type t);
// The JSON number form: the code as unsigned 16-bit (-3 -> 65533).
inline std::uint16_t to_wire(Type t) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(t)); }
inline std::int16_t code(Type t) { return static_cast<std::int16_t>(t); }

inline bool operator==(Type t, std::string_view text) { return as_str(t) == text; }

// (kind, channel count, sub-kind).
struct DeviceMapping {
  Type kind = Type::Unknown;
  std::size_t size = 0;
  std::uint16_t sub_kind = 0;

  // The kind of `kind_text` with the given size and sub-kind; an unknown text
  // gives (Unknown, 0, 0).
  static DeviceMapping make(std::string_view kind_text, std::size_t size, std::uint16_t sub_kind);
  static DeviceMapping unknown() { return {}; }

  std::string debug() const;
  bool operator==(const DeviceMapping&) const = default;
};

// Peripheral-layer device announcement, reduced to what the mapping reads:
// the UART driver name, or none for an analog pump channel. Gives none for an
// unknown UART driver name.
std::optional<DeviceMapping> mapping_from_pal_uart_type(const std::optional<std::string_view>& uart_type);

namespace v1 {

// Hardware model families announced by protocol-1 firmware.
enum class Type : std::uint8_t {
  Mfm = 0,
  Mfpp = 1,
  Ohs = 2,
  Ph = 3,
  Ph3 = 4,
  Pp = 5,
  Pp6 = 6,
  Pp12 = 7,
  Pv = 8,
  Scip = 9,
  Sol4 = 10,
  Temp4 = 11,
  Test = 12,
  TffV1 = 13,
  Trbd = 14,
  Trcx = 15,
};

// Exact, case-sensitive match against the model code texts.
std::optional<Type> from_str(std::string_view code);
DeviceMapping to_mapping(Type t);
// The mapping of a model code text, or the unknown row.
DeviceMapping mapping_or_unknown(std::string_view code);

}  // namespace v1

}  // namespace common::device::kinds

namespace common::device {

// Defaults for a newly created device.
struct CreationDefault {
  bool record = true;
  std::string debug() const;
  bool operator==(const CreationDefault&) const = default;
};

}  // namespace common::device
