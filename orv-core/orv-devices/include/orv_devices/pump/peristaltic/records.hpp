/*
 * Defines the data a peristaltic pump is built from and how it appears in JSON. Config is a nested
 * variant: the outer level picks simulated, MasterFlex or Orvane, and the inner level picks the
 * hardware form with a vector of settings. Live values are copied through LiveCopy for an
 * emergency stop, while the Record and Variant specializations at the end list the JSON keys and
 * names. A field missing from its Record list is not carried in JSON, and names of alternatives
 * follow the order of the types.
 */
#pragma once
// Records of the peristaltic pump: live, static, recorded and simulated parts
// and the stepper-motor and MasterFlex configurations.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/action/set_config.hpp"
#include "hal_drivers/pump/peristaltic/masterflex/config.hpp"
#include "orv_devices/pump/cache.hpp"
#include "orv_devices/records.hpp"
#include "orv_devices/sim.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_types/recordable/json.hpp"

namespace orv_devices::pump::peristaltic {

// LiveCopy holds a vector of these, so the type must stay copyable and comparable by value. The
// comparison of the floating-point members is exact.
struct Live {
  double ml_target = 0;     // "mt"
  double ml_done = 0;       // "md"
  float ml_min = 0;         // "mm"
  std::uint8_t status = 0;  // "s": 0 stopped, 1 clockwise, 2 counter-clockwise
  std::uint8_t mode = 0;    // "m": 0 continuous, 1 finite
  // Any other value the byte can hold, such as 3, counts as not running.
  bool running() const { return status == 1 || status == 2; }
  bool operator==(const Live&) const = default;
};

struct Static {
  float tubing_length_mm = 0;
  float tubing_id_mm = 0;
  // 0 means no limit of its own; asked rates are then held to Pump::kMaxMlMin.
  float max_ml_min = 0;
  bool operator==(const Static&) const = default;
};

// Recorded counterparts of four Live fields with matching value types; ml_target has none. The
// members spell out the full namespace because the plain name means this struct.
struct Recordable {
  orv_types::recordable::Recordable<double> md;
  orv_types::recordable::Recordable<float> mm;
  orv_types::recordable::Recordable<std::uint8_t> s;
  orv_types::recordable::Recordable<std::uint8_t> m;
  bool operator==(const Recordable&) const = default;
};

// Has neither a comparison nor a JSON record here, unlike the three structs above.
struct Emulated {
  sim::Ticker ticker;
  double ml_done_cache = 0;
};

namespace types::orvane::config {
// The defaults give 24 * 200 = 4800 steps for one millilitre. Both values act as divisors, so zero
// must stay out whether they come from JSON or from a command.
struct StepperMotorConfig {
  float rev_per_ml = 24.0f;
  float steps_per_rev = 200.0f;
  bool operator==(const StepperMotorConfig&) const = default;
};
using Config = std::variant<ConfigT<std::vector<StepperMotorConfig>>>;

Config new_stepper_motor(common::interface::OrvaneProtocol protocol, std::size_t count);
// Present values of each entry replace the channel's; absent entries and
// entries past the configured channels are skipped. A value that is 0 or not
// finite keeps the channel's value and logs a warning naming `device_id`.
void update_from_stepper_motor_commands(
    Config& config, const orv_protocol::command::types::pump::peristaltic::orvane::scaling::Commands& list,
    std::uint8_t device_id);
}  // namespace types::orvane::config

namespace types::masterflex::config {

using hal_drivers::u128;

// Calibration of one analog channel, with the drive's serial number; the six
// line values are derived and never stored.
struct MixedSignalConfig : hal_drivers::pump::peristaltic::masterflex::config::Calibration {
  // 60 seconds of 1,000,000 microseconds each. It bridges flow per minute and time in
  // microseconds, and is 128 bits wide to match the accumulator.
  static constexpr u128 kMicrosPerMinute = 60000000;

  // The result of from is dereferenced directly, so the default text has to fit the 16 places; it
  // uses 8.
  orv_protocol::Text<16> masterflex_sn = *orv_protocol::Text<16>::from("XXXXXXXX");

  void update_from_command(const orv_protocol::command::types::pump::peristaltic::masterflex::scaling::Command& c);

  // Accumulated receive counts times microseconds to millilitres, and back.
  double accumulator_to_ml(u128 accumulator) { return Calibration::accumulator_to_ml(accumulator, kMicrosPerMinute); }
  // Must pass the same constant as accumulator_to_ml, or targets and measured totals would be on
  // different scales. Both wrappers hide the base methods of the same name, hence the explicit
  // Calibration:: in the calls.
  u128 ml_to_accumulator_target(double ml) { return Calibration::ml_to_accumulator_target(ml, kMicrosPerMinute); }

  // The defaulted comparison covers the Calibration base as well as the serial number.
  bool operator==(const MixedSignalConfig&) const = default;
};

// Has no settings, so any two are equal and a vector of them tells only its length.
struct Rs232Config {
  bool operator==(const Rs232Config&) const = default;
};

using Config = std::variant<ConfigT<std::vector<MixedSignalConfig>>, ConfigT<std::vector<Rs232Config>>>;

Config new_mixed_signal(common::interface::OrvaneProtocol protocol, std::size_t count);
void update_from_mixed_signal_commands(
    Config& config, const orv_protocol::command::types::pump::peristaltic::masterflex::scaling::Commands& list);
}  // namespace types::masterflex::config

// First alternative of Config, so a default-constructed Config is a simulated pump; Pump::is_sim
// tests for this type.
struct Sim {
  bool operator==(const Sim&) const = default;
};
using Config = std::variant<Sim, types::masterflex::config::Config, types::orvane::config::Config>;
using Cached = LiveCopy<Live>;

}  // namespace orv_devices::pump::peristaltic

template <>
struct common::json::Record<orv_devices::pump::peristaltic::Live> {
  using T = orv_devices::pump::peristaltic::Live;
  static constexpr std::string_view name = "Live";
  // JSON carries the short keys, not the member names: an ml_target of 5 is found under "mt". A
  // member can be renamed freely, a key cannot without breaking its readers.
  static constexpr auto fields = std::make_tuple(field("mt", &T::ml_target), field("md", &T::ml_done),
                                                 field("mm", &T::ml_min), field("s", &T::status), field("m", &T::mode));
};
template <>
struct common::json::Record<orv_devices::pump::peristaltic::Static> {
  using T = orv_devices::pump::peristaltic::Static;
  static constexpr std::string_view name = "Static";
  static constexpr auto fields = std::make_tuple(field("tubing_length_mm", &T::tubing_length_mm),
                                                 field("tubing_id_mm", &T::tubing_id_mm),
                                                 field("max_ml_min", &T::max_ml_min));
};
template <>
struct common::json::Record<orv_devices::pump::peristaltic::Recordable> {
  using T = orv_devices::pump::peristaltic::Recordable;
  static constexpr std::string_view name = "Recordable";
  static constexpr auto fields = std::make_tuple(field("md", &T::md), field("mm", &T::mm), field("s", &T::s),
                                                 field("m", &T::m));
};
template <>
struct common::json::Record<orv_devices::pump::peristaltic::types::orvane::config::StepperMotorConfig> {
  using T = orv_devices::pump::peristaltic::types::orvane::config::StepperMotorConfig;
  static constexpr std::string_view name = "StepperMotorConfig";
  // Both values go through DivisorCodec instead of the plain float handling, since they are
  // divided by.
  static constexpr auto fields = std::make_tuple(
      field("rev_per_ml", &T::rev_per_ml).via<common::action::set_config::DivisorCodec>(),
      field("steps_per_rev", &T::steps_per_rev).via<common::action::set_config::DivisorCodec>());
};
template <>
struct common::json::Record<orv_devices::pump::peristaltic::types::masterflex::config::MixedSignalConfig> {
  using T = orv_devices::pump::peristaltic::types::masterflex::config::MixedSignalConfig;
  static constexpr std::string_view name = "MixedSignalConfig";
  // The serial number and eight calibration values: for receive and for transmit, a high and a low
  // pair of flow and converter value. Two pairs fix a straight line, so the derived line values
  // can be rebuilt from these and are left out.
  static constexpr auto fields = std::make_tuple(field("masterflex_sn", &T::masterflex_sn),
                                                 field("rx_adc_ml_min_value_high", &T::rx_adc_ml_min_value_high),
                                                 field("rx_adc_ml_min_value_low", &T::rx_adc_ml_min_value_low),
                                                 field("rx_adc_read_value_high", &T::rx_adc_read_value_high),
                                                 field("rx_adc_read_value_low", &T::rx_adc_read_value_low),
                                                 field("tx_adc_ml_min_value_high", &T::tx_adc_ml_min_value_high),
                                                 field("tx_adc_ml_min_value_low", &T::tx_adc_ml_min_value_low),
                                                 field("tx_adc_write_value_high", &T::tx_adc_write_value_high),
                                                 field("tx_adc_write_value_low", &T::tx_adc_write_value_low));
};
ORV_DEVICES_NULL_RECORD(orv_devices::pump::peristaltic::types::masterflex::config::Rs232Config);
// Sim has no fields, so its name alone says everything.
template <>
inline constexpr bool common::json::is_unit<orv_devices::pump::peristaltic::Sim> = true;
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::types::orvane::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 1> names = {"StepperMotor"};
  // The name goes under "type" and the content under "config", giving {"type": "StepperMotor",
  // "config": ...}.
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::types::masterflex::config::Config> {
  static constexpr std::string_view name = "Config";
  // MixedSignalConfig is index 0 and Rs232Config index 1, as in the variant.
  static constexpr std::array<std::string_view, 2> names = {"MixedSignal", "Rs232"};
  static constexpr Tagging tagging = adjacent("type", "config");
};
template <>
struct common::json::Variant<orv_devices::pump::peristaltic::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<std::string_view, 3> names = {"Sim", "MasterFlex", "Orvane"};
  // The outer level uses the lenient form, the two inner ones the plain form. A stepper pump thus
  // nests twice: {"type": "Orvane", "config": {"type": "StepperMotor", "config": ...}}.
  static constexpr Tagging tagging = adjacent_lenient("type", "config");
};
