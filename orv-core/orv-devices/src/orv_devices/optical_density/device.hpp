/*
 * Defines the per-channel types of the probe and the model class that works on them. Live holds
 * the current readings, Emulated the signals that move them in simulation, and Recordable their
 * recording state; all three have one member per quantity, which the source file pairs up in a
 * table. Config selects between simulation and a calibrated probe, and the specialisations at the
 * end set the JSON names.
 */
#pragma once
// The optical-density probe model (kind 9, "optical_density"): transmitted and
// 90-degree light per channel, with optical density and McFarland value
// derived from the transmitted signal.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/optical_density/config.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::optical_density {

struct Live {
  // sim_defaults fills these by position, giving od 0, transmitted and ninety_deg 120000 and
  // mcfarland 0.5, so reordering the members would silently swap the starting values.
  std::optional<float> od;           // "od"
  std::optional<float> transmitted;  // "t"
  std::optional<float> ninety_deg;   // "n"
  std::optional<float> mcfarland;    // "m"
  bool operator==(const Live&) const = default;
  // The readings a simulated channel starts from.
  static Live sim_defaults() { return Live{0.0f, 120000.0f, 120000.0f, 0.5f}; }
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  // Here t pairs with transmitted, n with ninety_deg and m with mcfarland in Live.
  orv_types::recordable::Recordable<float> od, t, n, m;
  bool operator==(const Recordable&) const = default;
};
struct Emulated {
  // Positional initialisers for sim::Signal. Each quantity has its own signal, so changing the
  // parameters of one does not affect the others.
  sim::Signal od{{}, std::nullopt, 0.0001f, 0.0f, 1.0f};
  sim::Signal transmitted{{}, std::nullopt, 0.01f, 0.0f, 120000.0f};
  sim::Signal ninety_deg{{}, std::nullopt, 0.01f, 0.0f, 120000.0f};
  sim::Signal mcfarland{{}, std::nullopt, 0.001f, 0.0f, 10.0f};
};
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::orvane::config::Config>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class OpticalDensityProbe final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  // `flag`: the add-device sub-type is not 0.
  static OpticalDensityProbe make(std::size_t size, common::interface::Interface interface, bool flag);

  std::string debug() const override { return "OpticalDensityProbe { inner: .. }"; }
  // Together with the next macro this declares the overrides defined in the source file, such as
  // update, handle_action and get_live.
  ORV_DEVICES_MODEL_SLOTS;
  ORV_DEVICES_SIM_PARAM_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::OpticalDensity; }
  std::string_view tag_name() const override { return "optical_density"; }
  // Guards access to the config: the message handling takes the Orvane alternative with std::get,
  // which would throw on Sim.
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }
};

}  // namespace orv_devices::optical_density

template <>
struct common::json::Record<orv_devices::optical_density::Live> {
  using T = orv_devices::optical_density::Live;
  static constexpr std::string_view name = "Live";
  // The keys are shorter than the member names and match those of Recordable, so both objects name
  // a quantity the same way.
  static constexpr auto fields = std::make_tuple(field("od", &T::od), field("t", &T::transmitted),
                                                 field("n", &T::ninety_deg), field("m", &T::mcfarland));
};
ORV_DEVICES_NULL_RECORD(orv_devices::optical_density::Static);
template <>
struct common::json::Record<orv_devices::optical_density::Recordable> {
  using T = orv_devices::optical_density::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("od", &T::od), field("t", &T::t), field("n", &T::n),
                                                 field("m", &T::m));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::optical_density::Sim> = true;
template <>
struct common::json::Variant<orv_devices::optical_density::Config> {
  static constexpr std::string_view name = "Config";
  // Matched to the alternatives of Config by position: Sim first, then the calibrated form.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Orvane"};
  static constexpr Tagging tagging = adjacent_lenient("type", "config");
};
