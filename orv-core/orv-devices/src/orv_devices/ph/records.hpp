/*
 * Supplies the value types that the pH model's DeviceT is built from, together with the traits
 * that map them to JSON. Configuration is a variant nested in a variant: the outer one chooses
 * between Sim and a hardware configuration, the inner one names the hardware form. The trait
 * specialisations stand outside the device namespace because they specialise templates of
 * common::json.
 */
#pragma once
// Records of the pH probe.

#include <optional>
#include <variant>
#include <vector>

#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::ph {

struct Live {
  std::optional<float> ph;  // "v"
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
  // The initialiser is positional, so these five values must keep the order that sim::Signal
  // expects.
  sim::Signal signal{{}, std::nullopt, 0.01f, 0.0f, 14.0f};
};

namespace types::orvane::config {
struct OrvaneConfig {
  bool operator==(const OrvaneConfig&) const = default;
};
using Config = std::variant<ConfigT<std::vector<OrvaneConfig>>>;
Config new_orvane(std::size_t count);
}  // namespace types::orvane::config

struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::orvane::config::Config>;
// Looks at the outer variant alone; whatever the inner Config holds, the answer is then false.
inline bool is_sim(const Config& c) { return std::holds_alternative<Sim>(c); }

}  // namespace orv_devices::ph

template <>
struct common::json::Record<orv_devices::ph::Live> {
  using T = orv_devices::ph::Live;
  static constexpr std::string_view name = "Live";
  // The JSON key is "v" although the member is called ph, so renaming the member leaves stored or
  // transmitted JSON unchanged.
  static constexpr auto fields = std::make_tuple(field("v", &T::ph));
};
ORV_DEVICES_NULL_RECORD(orv_devices::ph::Static);
ORV_DEVICES_NULL_RECORD(orv_devices::ph::types::orvane::config::OrvaneConfig);
template <>
struct common::json::Record<orv_devices::ph::Recordable> {
  using T = orv_devices::ph::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("v", &T::v));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::ph::Sim> = true;
template <>
struct common::json::Variant<orv_devices::ph::types::orvane::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"Orvane"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::ph::Config> {
  static constexpr std::string_view name = "Config";
  // Listed in the order of the variant's alternatives: Sim is index 0 and the nested Config is
  // index 1.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Orvane"};
  static constexpr Tagging tagging = adjacent_lenient("type", "config");
};
