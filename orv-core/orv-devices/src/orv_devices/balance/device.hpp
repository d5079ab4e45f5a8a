/*
 * Defines the per-channel types of the balance and plugs them into the shared DeviceT record,
 * which Balance wraps as a device model. The config variant decides whether the device counts as
 * simulated. The specialisations at the end fix the JSON names, which are separate from the C++
 * member names.
 */
#pragma once
// The balance model (kind 20, "balance"): grams per channel.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/model.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::balance {

struct Live {
  // Empty means there is no reading, which is distinct from a reading of 0 grams.
  std::optional<float> grams;  // "g"
  bool operator==(const Live&) const = default;
};
struct Static {
  bool operator==(const Static&) const = default;
};
struct Recordable {
  orv_types::recordable::Recordable<float> g;
  bool operator==(const Recordable&) const = default;
};
struct Emulated {
  // The initialisers are positional and the last three are all floats, so swapping two of them
  // would still compile.
  sim::Signal signal{{}, std::nullopt, 0.1f, -8000.0f, 8000.0f};
};
namespace types::ohaus::config {
// Carries no settings, so two of them compare equal in every case.
struct OhausConfig {
  bool operator==(const OhausConfig&) const = default;
};
using Config = std::variant<ConfigT<std::vector<OhausConfig>>>;
}  // namespace types::ohaus::config
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::ohaus::config::Config>;
using Record = orv_types::device::DeviceT<Live, Static, Recordable, Emulated, Config>;

class Balance final : public orv_types::device::DeviceTModel<Record> {
 public:
  using DeviceTModel::DeviceTModel;
  static Balance make(std::size_t size, common::interface::Interface interface, bool flag);
  std::string debug() const override { return "Balance { inner: .. }"; }
  ORV_DEVICES_MODEL_SLOTS;
  ORV_DEVICES_SIM_PARAM_SLOTS;
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::Balance; }
  std::string_view tag_name() const override { return "balance"; }
  // Decided by the config alternative alone; the interface passed to make is not consulted here.
  bool is_sim() const { return std::holds_alternative<Sim>(device.config); }
};

}  // namespace orv_devices::balance

template <>
struct common::json::Record<orv_devices::balance::Live> {
  using T = orv_devices::balance::Live;
  static constexpr std::string_view name = "Live";
  // The string is the JSON key: grams can be renamed freely, but changing "g" changes the format.
  static constexpr auto fields = std::make_tuple(field("g", &T::grams));
};
ORV_DEVICES_EMPTY_RECORD(orv_devices::balance::Static, "Static");
ORV_DEVICES_EMPTY_RECORD(orv_devices::balance::types::ohaus::config::OhausConfig, "OhausConfig");
template <>
struct common::json::Record<orv_devices::balance::Recordable> {
  using T = orv_devices::balance::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("g", &T::g));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::balance::Sim> = true;
template <>
struct common::json::Variant<orv_devices::balance::types::ohaus::config::Config> {
  static constexpr std::string_view name = "Config";
  // Names belong to alternatives by position, so a new alternative needs its name at the same
  // index.
  static constexpr std::array<std::string_view, 1> names = {"Ohaus"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::balance::Config> {
  static constexpr std::string_view name = "Config";
  // Index 0 is Sim and index 1 the nested config variant. That variant is tagged with "type" and
  // "config" too, so a non-simulated config carries the tag at two levels, one object inside the
  // other.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Ohaus"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
