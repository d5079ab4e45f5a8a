/*
 * Gives every set_config request one shape, a base plus a stat and a config part, and lets the
 * Form aliases choose the types of those two parts. JSON goes through the Record specializations
 * at the end, which name the keys and route a few numbers through the marker codecs, so a bad
 * divisor or channel count is refused while reading. Forms holding raw Json keep a part undecoded
 * for a later step, such as the optical-density conversion. The free functions then translate
 * between forms and protocol commands.
 */
#pragma once
// SetConfig payloads {base, stat, config} and the protocol set_config conversions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/action/command.hpp"
#include "common/action/error.hpp"
#include "common/device/device_base.hpp"
#include "common/interface/interface.hpp"
#include "common/json/json.hpp"

namespace common::action::set_config {

namespace proto = orv_protocol::command;
namespace pstat = orv_protocol::command::pump::peristaltic::stat;
namespace sstat = orv_protocol::command::pump::syringe::stat;
namespace stepper = orv_protocol::command::types::pump::peristaltic::orvane;
namespace masterflex = orv_protocol::command::types::pump::peristaltic::masterflex;
namespace tricontinent = orv_protocol::command::types::pump::syringe::tricontinent;
namespace tstat = orv_protocol::command::temperature::stat;

// Codec marker: a channel count of at most 255, so no later step allocates for
// a larger one.
struct ChannelCountCodec {
  static common::json::Result<std::uint64_t> read(const common::json::Json& v);
  // The 255 limit belongs to reading; writing emits n unchanged, so code that sets a count
  // directly must keep the range itself.
  static common::json::Json write(std::uint64_t n) { return common::json::Json(n); }
};

// Codec marker: a value the device divides by (revolutions per mL, steps per
// revolution): a finite 32-bit float other than 0.
struct DivisorCodec {
  static common::json::Result<float> read(const common::json::Json& v);
  // Writing delegates to the plain float codec with the same options, so a divisor is formatted
  // like any other float and is not checked again.
  static common::json::Json write(float v, const common::json::WriteOptions& o) {
    return common::json::Codec<float>::write(v, o);
  }
};

// Codec marker: a syringe's volume, which the plunger's targets divide by: a
// rate-like amount (see AmountCodec) other than 0.
struct SyringeVolumeCodec {
  static common::json::Result<float> read(const common::json::Json& v);
  static common::json::Json write(float v, const common::json::WriteOptions& o) {
    return common::json::Codec<float>::write(v, o);
  }
};

// Each member is optional so that a request can leave it unspecified; an empty but present name is
// a different state from no name.
struct DeviceBaseData {
  std::optional<std::string> name;  // at most 32 bytes
  std::optional<std::uint64_t> size;
  std::optional<common::interface::Interface> interface;

  // The braces fill members by position (name, size, interface), so reordering the members would
  // break this. The length is not checked here: the caller must pass at most 32 bytes.
  static DeviceBaseData from_name(std::optional<std::string> name) { return {std::move(name), {}, {}}; }
  std::string debug() const;
  bool operator==(const DeviceBaseData&) const = default;
};

// Member functions of a class template are instantiated only when called. That is why S or C may
// be Json or an optional, which have no entries member, as long as nobody calls set_stat or
// set_scaling on such a form.
template <class S, class C>
struct SetConfigActionCommand {
  DeviceBaseData base;
  S stat{};
  C config{};

  // Sets the name; a text over 32 bytes is refused and the name kept.
  orv_util::Status<common::action::error::Error> set_name(std::string_view text) {
    // The limit counts bytes, not characters: 32 ASCII letters pass, while 17 two-byte letters
    // make 34 bytes and are refused. The error carries the refused text. An empty text passes and
    // leaves a present, empty name.
    if (text.size() > 32) return orv_util::err(common::action::error::Error::invalid_action(std::string(text)));
    base.name = std::string(text);
    return orv_util::Ok{};
  }
  // Replaces the stat entry of a channel; an index past the end changes nothing.
  template <class E>
  void set_stat(std::size_t index, const E& entry) {
    // With 4 entries, indexes 0 to 3 are replaced and 4 is ignored. Nothing is reported, so a
    // caller that must know compares the index with the size first. The list never grows here.
    if (index < stat.entries.size()) stat.entries[index] = entry;
  }
  // Works on config instead of stat, under the same bounds rule, so C needs an entries list whose
  // elements accept an E.
  template <class E>
  void set_scaling(std::size_t index, const E& entry) {
    if (index < config.entries.size()) config.entries[index] = entry;
  }
  std::string debug() const {
    // Both parts are printed as JSON text, so S and C must be writable as JSON for this to
    // compile.
    return "SetConfigActionCommand { base: " + base.debug() + ", stat: " + common::json::to_string(stat) +
           ", config: " + common::json::to_string(config) + " }";
  }
  bool operator==(const SetConfigActionCommand&) const = default;
};

using Json = common::json::Json;
using Form1 = SetConfigActionCommand<Json, Json>;
using Form2 = SetConfigActionCommand<std::optional<Json>, std::optional<Json>>;
using Form3 = SetConfigActionCommand<pstat::Commands, masterflex::scaling::Commands>;
using Form4 = SetConfigActionCommand<pstat::Commands, stepper::scaling::Commands>;
using Form5 = SetConfigActionCommand<sstat::Commands, tricontinent::config::Commands>;
using Form6 = SetConfigActionCommand<std::optional<tstat::Commands>, std::optional<Json>>;
using Form7 = SetConfigActionCommand<std::optional<sstat::Commands>, std::optional<Json>>;
using Form8 = SetConfigActionCommand<std::optional<pstat::Commands>, std::optional<Json>>;
using Form9 = SetConfigActionCommand<Form2, std::optional<Json>>;

// Form 2 -> the common name-only set_config command (size, interface, stat and
// config are dropped).
orv_protocol::command::types::common::set_config::Commands to_common_set_config(const Form2& p);
// The common command carries just a name, so sending a Form2 through it and back cannot restore
// size, interface, stat or config.
Form2 from_common_set_config(const orv_protocol::command::types::common::set_config::Commands& c);
// Takes the command by value, so a caller that is done with it can move it in. The return type has
// no room for an error.
Form3 from_masterflex_set_config(masterflex::set_config::Commands c);

}  // namespace common::action::set_config

// The codecs for name and size produce a plain string and a plain integer although both members
// are optional; their limits concern a value that is present.
template <>
struct common::json::Record<common::action::set_config::DeviceBaseData> {
  using T = common::action::set_config::DeviceBaseData;
  static constexpr std::string_view name = "DeviceBaseData";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name).via<common::json::Codec<common::device::ShortText>>(),
      field("size", &T::size).via<common::action::set_config::ChannelCountCodec>(), field("interface", &T::interface));
};

// One partial specialization serves all the forms, since the field types follow from S and C. In
// Form9 the stat part is itself a Form2, so its JSON nests a second object with base, stat and
// config under "stat".
template <class S, class C>
struct common::json::Record<common::action::set_config::SetConfigActionCommand<S, C>> {
  using T = common::action::set_config::SetConfigActionCommand<S, C>;
  static constexpr std::string_view name = "SetConfigActionCommand";
  static constexpr auto fields = std::make_tuple(field("base", &T::base), field("stat", &T::stat),
                                                 field("config", &T::config));
};

// Expands to field(), not to the optional() helper that the DeviceBase record uses. The #f turns
// the member's spelling into the JSON key, so renaming a protocol member also renames its key.
#define ORV_OPTIONAL_FIELD(T, f) field(#f, &T::f)

// This and the following protocol records share the name "Command", so that name alone does not
// tell which record is meant.
template <>
struct common::json::Record<orv_protocol::command::pump::peristaltic::stat::Command> {
  using T = orv_protocol::command::pump::peristaltic::stat::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(
      ORV_OPTIONAL_FIELD(T, tubing_length_mm), ORV_OPTIONAL_FIELD(T, tubing_id_mm), ORV_OPTIONAL_FIELD(T, max_ml_min));
};

// A rev_per_ml or steps_per_rev of 0 is refused on reading, because both end up as divisors; 200
// passes. frequency_scaling uses its type's default codec and so has no such zero rule from here.
template <>
struct common::json::Record<orv_protocol::command::types::pump::peristaltic::orvane::scaling::Command> {
  using T = orv_protocol::command::types::pump::peristaltic::orvane::scaling::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(
      ORV_OPTIONAL_FIELD(T, rev_per_ml).via<common::action::set_config::DivisorCodec>(),
      ORV_OPTIONAL_FIELD(T, steps_per_rev).via<common::action::set_config::DivisorCodec>(),
      ORV_OPTIONAL_FIELD(T, frequency_scaling));
};

// Fields are read one by one, so this record does not compare a low value with its high
// counterpart. The key spellings must match the protocol struct exactly.
template <>
struct common::json::Record<orv_protocol::command::types::pump::peristaltic::masterflex::scaling::Command> {
  using T = orv_protocol::command::types::pump::peristaltic::masterflex::scaling::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(
      ORV_OPTIONAL_FIELD(T, masterflex_sn), ORV_OPTIONAL_FIELD(T, tx_adc_write_value_low),
      ORV_OPTIONAL_FIELD(T, tx_adc_ml_min_value_low), ORV_OPTIONAL_FIELD(T, tx_adc_write_value_high),
      ORV_OPTIONAL_FIELD(T, tx_adc_ml_min_value_high), ORV_OPTIONAL_FIELD(T, rx_adc_read_value_low),
      ORV_OPTIONAL_FIELD(T, rx_adc_ml_min_value_low), ORV_OPTIONAL_FIELD(T, rx_adc_read_value_high),
      ORV_OPTIONAL_FIELD(T, rx_adc_ml_min_value_high));
};

// The volume alone needs a special codec, since plunger targets are divided by it; the other
// fields use the default codec of their type.
template <>
struct common::json::Record<orv_protocol::command::pump::syringe::stat::Command> {
  using T = orv_protocol::command::pump::syringe::stat::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(
      ORV_OPTIONAL_FIELD(T, syringe_length_mm), ORV_OPTIONAL_FIELD(T, syringe_diam_mm),
      ORV_OPTIONAL_FIELD(T, syringe_material),
      ORV_OPTIONAL_FIELD(T, syringe_volume_ul).via<common::action::set_config::SyringeVolumeCodec>(),
      ORV_OPTIONAL_FIELD(T, valve_configuration));
};

// Even a single field is wrapped in a tuple, which keeps fields the same kind of object as in the
// other records.
template <>
struct common::json::Record<orv_protocol::command::types::pump::syringe::tricontinent::config::Command> {
  using T = orv_protocol::command::types::pump::syringe::tricontinent::config::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(ORV_OPTIONAL_FIELD(T, pump_series));
};

// min_temp and max_temp are read independently; their order is not compared here.
template <>
struct common::json::Record<orv_protocol::command::temperature::stat::Command> {
  using T = orv_protocol::command::temperature::stat::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(ORV_OPTIONAL_FIELD(T, icon), ORV_OPTIONAL_FIELD(T, min_temp),
                                                 ORV_OPTIONAL_FIELD(T, max_temp));
};

#undef ORV_OPTIONAL_FIELD
