/*
 * Translates between device types, their texts and the mapping of kind, size and sub-kind that
 * describes a device. Constant tables hold the facts and the functions are lookups in them. Kinds
 * are found by numeric code or by text. The v1 part takes a model code to a v1 type and then to a
 * mapping, so "PP6" is resolved in two steps. Depending on the function, an unrecognised input
 * gives an error, an empty optional or the unknown mapping.
 */
#include "common/device/kinds.hpp"

#include <array>

namespace common::device::kinds {
namespace {

// One device type: text is what type_from_str matches, member is the name used in debug output,
// and model is the answer of has_model.
struct KindRow {
  Type type;
  std::string_view text;
  std::string_view member;
  bool model;
};

// Row order matters, because row() computes a position instead of searching. A new type needs its
// row at the place of its code and a larger array size; with too few rows the rest would be
// zero-filled and their empty text would match an empty input.
constexpr std::array<KindRow, 31> kKinds{{
    {Type::VirtualDevice, "virtual_device", "VirtualDevice", true},
    {Type::TestDevice, "test_device", "TestDevice", true},
    {Type::Unknown, "unknown", "Unknown", false},
    {Type::PeristalticPump, "peristaltic_pump", "PeristalticPump", true},
    {Type::SyringePump, "syringe_pump", "SyringePump", true},
    {Type::DiaphragmPump, "diaphragm_pump", "DiaphragmPump", false},
    {Type::PistonPump, "piston_pump", "PistonPump", false},
    {Type::SolenoidValve, "solenoid_valve", "SolenoidValve", true},
    {Type::RotaryValve, "rotary_valve", "RotaryValve", false},
    {Type::PinchValve, "pinch_valve", "PinchValve", true},
    {Type::TemperatureProbe, "temperature_probe", "TemperatureProbe", true},
    {Type::PhProbe, "ph_probe", "PhProbe", true},
    {Type::OpticalDensity, "optical_density", "OpticalDensity", true},
    {Type::Mixer, "mixer", "Mixer", false},
    {Type::CartesianRobot, "cartesian_robot", "CartesianRobot", false},
    {Type::ScadaRobot, "scada_robot", "ScadaRobot", false},
    {Type::CollaborativeRobot, "collaborative_robot", "CollaborativeRobot", false},
    {Type::Led, "led", "Led", false},
    {Type::DissolvedOxygen, "dissolved_oxygen", "DissolvedOxygen", false},
    {Type::MassFlowMeter, "mass_flow_meter", "MassFlowMeter", true},
    {Type::MassFlowController, "mass_flow_controller", "MassFlowController", false},
    {Type::PressureController, "pressure_controller", "PressureController", false},
    {Type::PressureTransducer, "pressure_transducer", "PressureTransducer", true},
    {Type::Balance, "balance", "Balance", true},
    {Type::LoadCell, "load_cell", "LoadCell", false},
    {Type::StepperMotor, "stepper_motor", "StepperMotor", false},
    {Type::ServoMotor, "servo_motor", "ServoMotor", false},
    {Type::BrushlessMotor, "brushless_motor", "BrushlessMotor", false},
    {Type::Solenoid, "solenoid", "Solenoid", false},
    {Type::Button, "button", "Button", false},
    {Type::Switch, "switch", "Switch", false},
}};

// Rows are ordered by code from -3, so a code indexes its row directly.
const KindRow& row(Type t) {
  const int i = static_cast<int>(t) + 3;
  // A code outside the table falls back to row 2, the Unknown row, which must therefore stay in
  // third place. Code -3 gives row 0 and code 27 gives row 30, the last.
  if (i < 0 || i >= static_cast<int>(kKinds.size())) return kKinds[2];
  return kKinds[static_cast<std::size_t>(i)];
}

}  // namespace

std::string_view as_str(Type t) { return row(t).text; }
std::string_view member_name(Type t) { return row(t).member; }
bool has_model(Type t) { return row(t).model; }

// Matches the whole text, case included. "unknown" is a valid text and yields Type::Unknown,
// whereas an unlisted text is an error.
orv_util::Result<Type, common::device::error::Error> type_from_str(std::string_view text) {
  for (const auto& r : kKinds) {
    if (r.text == text) return r.type;
  }
  return orv_util::err(common::device::error::Error::invalid_type());
}

DeviceMapping DeviceMapping::make(std::string_view kind_text, std::size_t size, std::uint16_t sub_kind) {
  auto t = type_from_str(kind_text);
  // The size and sub-kind passed in are dropped with an unlisted kind; the listed text "unknown"
  // keeps them.
  if (!t) return unknown();
  return {*t, size, sub_kind};
}

std::string DeviceMapping::debug() const {
  return "DeviceMapping(" + std::string(member_name(kind)) + ", " + std::to_string(size) + ", " +
         std::to_string(sub_kind) + ")";
}

// An absent type and an unrecognised one differ: the first means a single peristaltic pump of
// sub-kind 1, the second gives no mapping at all.
std::optional<DeviceMapping> mapping_from_pal_uart_type(const std::optional<std::string_view>& uart_type) {
  if (!uart_type) return DeviceMapping{Type::PeristalticPump, 1, 1};
  if (*uart_type == "ohaus") return DeviceMapping{Type::Balance, 1, 0};
  if (*uart_type == "pp6") return DeviceMapping{Type::PeristalticPump, 6, 0};
  if (*uart_type == "scipres") return DeviceMapping{Type::PressureTransducer, 3, 0};
  return std::nullopt;
}

namespace v1 {
namespace {

// Links a model code to its v1 type; several codes may share one type, as the three OHS codes do.
struct ModelRow {
  std::string_view code;
  Type type;
};

constexpr std::array<ModelRow, 18> kModels{{
    {"MFM", Type::Mfm},
    {"MFPP", Type::Mfpp},
    {"OHSX", Type::Ohs},
    {"OHSA", Type::Ohs},
    {"OHSC", Type::Ohs},
    {"PH", Type::Ph},
    {"PH3", Type::Ph3},
    {"PP", Type::Pp},
    {"PP6", Type::Pp6},
    {"PP12", Type::Pp12},
    {"PV", Type::Pv},
    {"SCIP", Type::Scip},
    {"SOL4", Type::Sol4},
    {"TEMP4", Type::Temp4},
    {"TEST", Type::Test},
    {"TFF_V1", Type::TffV1},
    {"TRBD", Type::Trbd},
    {"TRCX", Type::Trcx},
}};

using K = kinds::Type;
// Indexed by the numeric value of v1::Type, so the rows must follow the order of that enum.
// Entries are kind, size and sub-kind; the two peristaltic pumps of size 1 differ only in
// sub-kind.
constexpr std::array<DeviceMapping, 16> kMappings{{
    {K::MassFlowMeter, 4, 0},
    {K::PeristalticPump, 1, 1},
    {K::Balance, 4, 0},
    {K::PhProbe, 1, 0},
    {K::PhProbe, 3, 0},
    {K::PeristalticPump, 1, 0},
    {K::PeristalticPump, 6, 0},
    {K::PeristalticPump, 12, 0},
    {K::PinchValve, 1, 0},
    {K::PressureTransducer, 12, 0},
    {K::SolenoidValve, 4, 0},
    {K::TemperatureProbe, 4, 0},
    {K::TestDevice, 2, 0},
    {K::VirtualDevice, 1, 0},
    {K::OpticalDensity, 3, 0},
    {K::SyringePump, 12, 0},
}};

}  // namespace

std::optional<Type> from_str(std::string_view code) {
  for (const auto& r : kModels) {
    if (r.code == code) return r.type;
  }
  return std::nullopt;
}

DeviceMapping to_mapping(Type t) {
  // A negative value would turn into a huge index here, so the single upper check below covers
  // both ends.
  const auto i = static_cast<std::size_t>(t);
  if (i >= kMappings.size()) return DeviceMapping::unknown();
  return kMappings[i];
}

// For callers that need a mapping in any case: an unlisted code ends as the unknown mapping
// instead of an empty optional.
DeviceMapping mapping_or_unknown(std::string_view code) {
  auto t = from_str(code);
  return t ? to_mapping(*t) : DeviceMapping::unknown();
}

}  // namespace v1
}  // namespace common::device::kinds

namespace common::device {
std::string CreationDefault::debug() const {
  return std::string("CreationDefault { record: ") + (record ? "true" : "false") + " }";
}
}  // namespace common::device
