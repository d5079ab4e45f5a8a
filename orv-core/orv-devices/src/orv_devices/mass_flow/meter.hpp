/*
 * Defines a flow meter that exists only in simulated form, using the same record and model
 * templates as the other devices. Its config variant has Sim as the sole alternative, so there is
 * no is_sim() to ask and make takes no flag. The specialisations at the end map the types to their
 * JSON names.
 */
#pragma once
// The mass flow meter model (kind 16, "mass_flow_meter"): simulated mL/min per channel.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::mass_flow::meter {

struct Live {
  // Empty means there is no reading, which differs from a flow of 0.
  std::optional<float> ml_min;  // "v"
  bool operator==(const Live&) const = default;
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<float> v;
  bool operator==(const Recordable&) const = default;
};
struct Emulated {
  // Positional initialisers: the order has to follow the members of sim::Signal, and swapped
  // floats would go unnoticed by the compiler.
  sim::Signal signal{{}, std::nullopt, 0.01f, -100.0f, 100.0f};
};
// Holds no state, so any two compare equal and device configs never differ through it.
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class MassFlowMeter final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  static MassFlowMeter make(std::size_t size, common::interface::Interface interface);
  std::string debug() const override { return "MassFlowMeter { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  ORV_DEVICES_SIM_PARAM_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::MassFlowMeter; }
  std::string_view tag_name() const override { return "mass_flow_meter"; }
};

}  // namespace orv_devices::mass_flow::meter

template <>
struct common::json::Record<orv_devices::mass_flow::meter::Live> {
  using T = orv_devices::mass_flow::meter::Live;
  static constexpr std::string_view name = "Live";
  // Live and Recordable both use the key "v", so a reading and its recording state share one name
  // in JSON.
  static constexpr auto fields = std::make_tuple(field("v", &T::ml_min));
};
ORV_DEVICES_EMPTY_RECORD(orv_devices::mass_flow::meter::Static, "Static");
template <>
struct common::json::Record<orv_devices::mass_flow::meter::Recordable> {
  using T = orv_devices::mass_flow::meter::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("v", &T::v));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::mass_flow::meter::Sim> = true;
template <>
struct common::json::Variant<orv_devices::mass_flow::meter::Config> {
  static constexpr std::string_view name = "Config";
  // One name for the one alternative, matched by position. No tagging is set here, so the default
  // of the JSON library applies.
  static constexpr std::array<std::string_view, 1> names = {"Sim"};
};
