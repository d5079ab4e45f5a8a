/*
 * Defines a simulated valve whose state is a discrete code instead of a continuous opening, with
 * its model class and JSON traits. Live holds the code, Recordable wraps it, and DeviceT joins
 * them with the empty settings and simulation records. SolenoidValve then relies on DeviceTModel
 * for storage.
 */
#pragma once
// The solenoid valve bank model (kind 4, "solenoid_valve"): simulated position codes.

#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::valve::solenoid {

struct Live {
  // An integer code, not a fraction as in the pinch valve, so the two "p" fields are not
  // interchangeable. It starts at 0 and cannot express a missing value.
  std::uint8_t position = 0;  // "p"
  bool operator==(const Live&) const = default;
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<std::uint8_t> p;
  bool operator==(const Recordable&) const = default;
};
// Holds nothing: the position in Live is the whole state of a simulated channel.
struct Emulated {};
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class SolenoidValve final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // Needs neither an interface nor a sub-type, because Sim is the one configuration to build.
  static SolenoidValve make(std::size_t size);
  std::string debug() const override { return "SolenoidValve { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::SolenoidValve; }
  std::string_view tag_name() const override { return "solenoid_valve"; }
};

}  // namespace orv_devices::valve::solenoid

template <>
struct common::json::Record<orv_devices::valve::solenoid::Live> {
  using T = orv_devices::valve::solenoid::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::make_tuple(field("p", &T::position));
};
ORV_DEVICES_NULL_RECORD(orv_devices::valve::solenoid::Static);
template <>
struct common::json::Record<orv_devices::valve::solenoid::Recordable> {
  using T = orv_devices::valve::solenoid::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("p", &T::p));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::valve::solenoid::Sim> = true;
template <>
struct common::json::Variant<orv_devices::valve::solenoid::Config> {
  static constexpr std::string_view name = "Config";
  // A second alternative in Config would need its name added here, in the same position, and the
  // array size raised.
  static constexpr std::array<std::string_view, 1> names = {"Sim"};
};
