/*
 * Holds the per-channel state of the syringe pump, its settings, its recorded values, its
 * simulation state and its configuration, with the JSON traits for them. Live is the current
 * state, and Recordable wraps most of the same quantities for recording. Cached is a LiveCopy of
 * Live, added as a sixth record type to the pump's DeviceT. The member names of Recordable double
 * as its JSON keys, whereas Live has descriptive members mapped to short keys.
 */
#pragma once
// Records of the syringe pump and its TriContinent configuration.

#include <cstdint>
#include <variant>
#include <vector>

#include "common/action/set_config.hpp"
#include "orv_devices/pump/cache.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::pump::syringe {

// A default Live is stopped, in continuous mode, with zero rate and the plunger at 0. The codes
// are plain bytes, so the type itself does not stop a value outside the listed ones.
struct Live {
  std::uint8_t status = 0;  // "s": 0 stopped, 1 infusing, 2 withdrawing, 3 paused
  std::uint8_t mode = 0;    // "m": 0 continuous, 1 finite
  float ul_min = 0;
  float finite_value = 0;
  std::uint8_t finite_units = 0;
  float finite_ul_target = 0;
  float finite_ul_infused = 0;
  float finite_ul_withdrawn = 0;
  float position = 0;  // plunger, fraction of the full stroke
  float position_target = 0;
  std::uint8_t valve_position = 0;
  std::uint8_t plunger_mode = 0;
  // True for infusing and withdrawing. Paused (3) counts as not running, and so does a status byte
  // outside the known codes.
  bool running() const { return status == 1 || status == 2; }
  float position_delta() const;
  bool operator==(const Live&) const = default;
};

struct Static {
  float syringe_length_mm = 200.0f;
  float syringe_diam_mm = 25.0f;
  // The result of from is dereferenced without a check, so the default must be text that from
  // accepts; "glass" has five characters against the bound of 32.
  orv_protocol::Text<32> syringe_material = *orv_protocol::Text<32>::from("glass");
  float syringe_volume_ul = 5000.0f;
  std::uint8_t valve_configuration = 3;
  bool operator==(const Static&) const = default;
};

// Follows Live except for position_target, which has no counterpart here: Live has twelve JSON
// fields and this has eleven. A new Live field is not recorded until it is added both here and in
// the trait below.
struct Recordable {
  template <class T>
  using R = orv_types::recordable::Recordable<T>;
  R<std::uint8_t> s, m;
  R<float> um, fv;
  R<std::uint8_t> fu;
  R<float> ft, fi, fw, p;
  R<std::uint8_t> v, pm;
  bool operator==(const Recordable&) const = default;
};

// Simulation state kept apart from Live, so it does not appear in Live's JSON form or take part in
// its comparison.
struct Emulated {
  sim::Ticker ticker;
  float ml_min_cache = 0;
  std::uint8_t status_cache = 0;
};

namespace types::tricontinent::config {
// One element of the list in the TriContinent configuration. The state fields are bytes instead of
// bools, so JSON carries numbers for them. A default element has series 3 and zero for the rest.
struct TriContinentConfig {
  std::uint8_t pump_series = 3;
  std::uint8_t booted = 0;
  std::uint8_t c_series_error = 0;
  std::uint8_t initialized = 0;
  bool operator==(const TriContinentConfig&) const = default;
};
using Config = std::variant<ConfigT<std::vector<TriContinentConfig>>>;
Config new_tricontinent(common::interface::OrvaneProtocol protocol, std::size_t count);
// Full stroke in plunger steps; eight times finer in plunger modes 1 and 2.
std::uint32_t full_stroke(std::uint8_t pump_series, std::uint8_t plunger_mode);
}  // namespace types::tricontinent::config

// Has no members, so any two Sim values are equal, and comparing two configurations that are both
// simulated gives true.
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::tricontinent::config::Config>;
using Cached = LiveCopy<Live>;

}  // namespace orv_devices::pump::syringe

template <>
struct common::json::Record<orv_devices::pump::syringe::Live> {
  using T = orv_devices::pump::syringe::Live;
  static constexpr std::string_view name = "Live";
  // Each key is tied to its member explicitly, so the order of members in Live can change without
  // altering which value a key carries. Note "p" for the position and "pt" for its target.
  static constexpr auto fields = std::make_tuple(
      field("s", &T::status), field("m", &T::mode), field("um", &T::ul_min), field("fv", &T::finite_value),
      field("fu", &T::finite_units), field("ft", &T::finite_ul_target), field("fi", &T::finite_ul_infused),
      field("fw", &T::finite_ul_withdrawn), field("p", &T::position), field("pt", &T::position_target),
      field("v", &T::valve_position), field("pm", &T::plunger_mode));
};
template <>
struct common::json::Record<orv_devices::pump::syringe::Static> {
  using T = orv_devices::pump::syringe::Static;
  static constexpr std::string_view name = "Static";
  static constexpr auto fields = std::make_tuple(
      field("syringe_length_mm", &T::syringe_length_mm), field("syringe_diam_mm", &T::syringe_diam_mm),
      field("syringe_material", &T::syringe_material),
      field("syringe_volume_ul", &T::syringe_volume_ul).via<common::action::set_config::DivisorCodec>(),
      field("valve_configuration", &T::valve_configuration));
};
template <>
struct common::json::Record<orv_devices::pump::syringe::Recordable> {
  using T = orv_devices::pump::syringe::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("s", &T::s), field("m", &T::m), field("um", &T::um),
                                                 field("fv", &T::fv), field("fu", &T::fu), field("ft", &T::ft),
                                                 field("fi", &T::fi), field("fw", &T::fw), field("p", &T::p),
                                                 field("v", &T::v), field("pm", &T::pm));
};
template <>
struct common::json::Record<orv_devices::pump::syringe::types::tricontinent::config::TriContinentConfig> {
  using T = orv_devices::pump::syringe::types::tricontinent::config::TriContinentConfig;
  static constexpr std::string_view name = "TriContinentConfig";
  static constexpr auto fields = std::make_tuple(field("pump_series", &T::pump_series), field("booted", &T::booted),
                                                 field("c_series_error", &T::c_series_error),
                                                 field("initialized", &T::initialized));
};
template <>
inline constexpr bool common::json::is_unit<orv_devices::pump::syringe::Sim> = true;
template <>
struct common::json::Variant<orv_devices::pump::syringe::types::tricontinent::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"TriContinent"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::pump::syringe::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 2> names = {"Sim", "TriContinent"};
  // The outer variant uses the lenient form of adjacent tagging while the nested one uses the
  // plain form. Both put the name under "type" and the content under "config", so a hardware
  // configuration nests one such pair inside the other.
  static constexpr Tagging tagging = adjacent_lenient("type", "config");
};
