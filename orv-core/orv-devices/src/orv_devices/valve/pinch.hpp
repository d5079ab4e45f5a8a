/*
 * Defines the records, model and JSON traits of a valve whose state is a continuous opening. Live
 * holds the opening, Recordable wraps it for recording, and Config selects between simulation and
 * an Orvane configuration. PinchValve gets its storage from DeviceTModel over the joined Record
 * and adds a get_live override, through which a caller can read a channel's value as a double.
 */
#pragma once
// The pinch valve model (kind 6, "pinch_valve"): opening 0.0 to 1.0 per valve.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::valve::pinch {

// Despite the member's name the value is a fraction, not a percentage: a quarter open is 0.25, not
// 25. The type does not enforce the range. It is a plain float, so a fresh valve reads 0.0 and
// there is no separate state for an unknown opening.
struct Live {
  float pct_open = 0.0f;  // "p"
  bool operator==(const Live&) const = default;
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<float> p;
  bool operator==(const Recordable&) const = default;
};
// Empty because the simulated valve needs no signal or ticker of its own, but DeviceT still takes
// a type in this position.
struct Emulated {};
namespace types::orvane::config {
struct OrvaneConfig {
  bool operator==(const OrvaneConfig&) const = default;
};
// One protocol applies to the whole list. The elements are empty structures, so the list's length
// is the only information it adds.
struct Orvane {
  common::interface::OrvaneProtocol protocol = common::interface::OrvaneProtocol::V1;
  std::vector<OrvaneConfig> config;
  bool operator==(const Orvane&) const = default;
};
using Config = std::variant<Orvane>;
}  // namespace types::orvane::config
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::orvane::config::Config>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class PinchValve final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  static PinchValve make(std::size_t size, common::interface::Interface interface, bool flag);
  std::string debug() const override { return "PinchValve { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  // Declared separately from the slots macro. A member function cannot be declared twice in a
  // class, so moving this declaration into that macro would require removing it here.
  std::optional<double> get_live(const orv_types::pid::accessor::Accessor& a, std::size_t channel) const override;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::PinchValve; }
  std::string_view tag_name() const override { return "pinch_valve"; }
  // Tests the outer alternative, so it is false for an Orvane configuration even when its list is
  // empty.
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }
};

}  // namespace orv_devices::valve::pinch

template <>
struct common::json::Record<orv_devices::valve::pinch::Live> {
  using T = orv_devices::valve::pinch::Live;
  static constexpr std::string_view name = "Live";
  // The short key "p" is shared with Recordable below, so the live and the recorded opening appear
  // under the same name.
  static constexpr auto fields = std::make_tuple(field("p", &T::pct_open));
};
ORV_DEVICES_NULL_RECORD(orv_devices::valve::pinch::Static);
ORV_DEVICES_NULL_RECORD(orv_devices::valve::pinch::types::orvane::config::OrvaneConfig);
template <>
struct common::json::Record<orv_devices::valve::pinch::types::orvane::config::Orvane> {
  using T = orv_devices::valve::pinch::types::orvane::config::Orvane;
  static constexpr std::string_view name = "Orvane";
  // Goes through ProtocolCodec, as the SciLog record of the pressure transducer does; keep both on
  // the same codec so that a protocol has one JSON form.
  static constexpr auto fields = std::make_tuple(field("protocol", &T::protocol).via<orv_devices::ProtocolCodec>(),
                                                 field("config", &T::config));
};
template <>
struct common::json::Record<orv_devices::valve::pinch::Recordable> {
  using T = orv_devices::valve::pinch::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("p", &T::p));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::valve::pinch::Sim> = true;
template <>
struct common::json::Variant<orv_devices::valve::pinch::types::orvane::config::Config> {
  static constexpr std::string_view name = "Config";
  // The same name, "Orvane", appears at both levels of nesting: here for the inner structure and
  // below for the outer choice. Neither trait declares a tagging member.
  static constexpr std::array<std::string_view, 1> names = {"Orvane"};
};
template <>
struct common::json::Variant<orv_devices::valve::pinch::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Orvane"};
};
