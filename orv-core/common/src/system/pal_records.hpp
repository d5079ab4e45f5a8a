/*
 * Compile-time tables tie the peripheral option structs to JSON keys, and small codecs narrow what
 * single fields accept. A reader or writer picks the Enum, Record or Variant specialisation for a
 * C++ type and walks its table; where a field names a codec through via, that codec handles the
 * value instead of the default for its type. Nothing here holds state. C++ needs each
 * specialisation declared before its first use would instantiate the primary template, so code
 * that converts these types has to include this header first.
 */
#pragma once
// JSON forms of the peripheral option records carried in a device's
// `settings` and `config`.

#include <chrono>
#include <limits>
#include <tuple>

#include "common/json/json.hpp"
#include "rpi_hal/interface/config.hpp"

namespace common::system::pal::records {

namespace cfg = rpi_hal::interface::config;
using Calibration = hal_drivers::pump::peristaltic::masterflex::config::MioConfig;

// {"secs", "nanos"} (no other keys) or [secs, nanos]; whole seconds in nanos carry.
struct DurationCodec {
  // With the carry, [1, 1500000000] reads as 2.5 seconds, the same value as [2, 500000000].
  static json::Result<std::chrono::nanoseconds> read(const json::Json& v);
  static json::Json write(std::chrono::nanoseconds d);
};

// 1 to 65535.
struct SampleCountCodec {
  // The upper bound is already that of uint16_t, so what this codec adds is the refusal of 0.
  static json::Result<uint16_t> read(const json::Json& v);
  // Writing checks nothing: a 0 set in code would be written out and then refused on the next
  // read.
  static json::Json write(uint16_t n) { return json::Json(n); }
};

// An enumeration read from its text only (the map form {"text": null} is refused).
template <class E>
struct TextEnumCodec {
  // The string test has to come first, because the general codec called after it is the one that
  // would take the map form.
  static json::Result<E> read(const json::Json& v) {
    if (!v.is_string()) return orv_util::err(json::Error::invalid_type(json::describe(v), "a string"));
    return json::Codec<E>::read(v);
  }
  // Only reading is narrowed; the written form is the general codec's own.
  static json::Json write(E e) { return json::Codec<E>::write(e); }
};

}  // namespace common::system::pal::records

namespace common::json {

template <>
struct Enum<rpi_hal::interface::config::Parity> {
  using P = rpi_hal::interface::config::Parity;
  // The texts are the stored form, so changing one makes existing records unreadable, while the
  // C++ enumerators can be renamed freely. A new enumerator needs its own pair here.
  static constexpr auto names = enum_names<P>(
      {{P::None, "none"}, {P::Even, "even"}, {P::Odd, "odd"}, {P::Mark, "mark"}, {P::Space, "space"}});
};

template <>
struct Enum<rpi_hal::interface::config::Rs232Mode> {
  using M = rpi_hal::interface::config::Rs232Mode;
  static constexpr auto names = enum_names<M>({{M::Fast, "fast"}, {M::Slow, "slow"}});
};

template <>
struct Record<rpi_hal::interface::config::Rs232Config> {
  using T = rpi_hal::interface::config::Rs232Config;
  static constexpr std::string_view name = "Rs232Config";
  using ModeCodec = common::system::pal::records::TextEnumCodec<rpi_hal::interface::config::Rs232Mode>;
  // The codec is bound to this field alone; another field of type Rs232Mode would use the general
  // codec unless it names this one too.
  static constexpr auto fields = std::make_tuple(optional("mode", &T::mode).via<ModeCodec>());
};

template <>
struct Record<rpi_hal::interface::config::Rs485Config> {
  using T = rpi_hal::interface::config::Rs485Config;
  static constexpr std::string_view name = "Rs485Config";
  static constexpr auto fields = std::make_tuple(
      optional("termination_enabled", &T::termination_enabled),
      optional("after_transmit_delay", &T::after_transmit_delay).via<common::system::pal::records::DurationCodec>());
};

template <>
struct Variant<rpi_hal::interface::config::UartMode> {
  static constexpr std::string_view name = "UartMode";
  // No alternative type stands beside a name, unlike in the enumeration tables, so position is the
  // only link to the alternatives of UartMode. Keep the order in step with that type.
  static constexpr std::array<std::string_view, 2> names = {"Rs232", "Rs485"};
};

template <>
struct Record<rpi_hal::interface::config::UartOpenOptions> {
  using T = rpi_hal::interface::config::UartOpenOptions;
  static constexpr std::string_view name = "UartOpenOptions";
  // Parity takes plain text such as "even" but not {"even": null}. The mode field names no codec
  // and so relies on the Variant form above.
  static constexpr auto fields = std::make_tuple(
      optional("baud", &T::baud),
      optional("parity", &T::parity)
          .via<common::system::pal::records::TextEnumCodec<rpi_hal::interface::config::Parity>>(),
      optional("data_bits", &T::data_bits), optional("stop_bits", &T::stop_bits), optional("mode", &T::mode));
};

template <>
struct Record<rpi_hal::interface::config::MioSettings> {
  using T = rpi_hal::interface::config::MioSettings;
  static constexpr std::string_view name = "MioSettings";
  // Only the sample count has a range check of its own; the two intervals name no codec, so no
  // lower bound is set for them here.
  static constexpr auto fields = std::make_tuple(
      optional("event_interval_ms", &T::event_interval_ms), optional("update_interval_ms", &T::update_interval_ms),
      optional("rx_averaging_samples", &T::rx_averaging_samples).via<common::system::pal::records::SampleCountCodec>());
};

template <>
struct Record<hal_drivers::pump::peristaltic::masterflex::config::MioConfig> {
  using T = hal_drivers::pump::peristaltic::masterflex::config::MioConfig;
  static constexpr std::string_view name = "MioConfig";
  // The eight high and low calibration points use field, while the six offsets and slopes use
  // optional, so a record may carry the points alone. All fourteen are marked widened; a new
  // calibration value should follow suit to be treated alike.
  static constexpr auto fields = std::make_tuple(
      field("rx_adc_ml_min_value_high", &T::rx_adc_ml_min_value_high).widened(),
      field("rx_adc_ml_min_value_low", &T::rx_adc_ml_min_value_low).widened(),
      field("rx_adc_read_value_high", &T::rx_adc_read_value_high).widened(),
      field("rx_adc_read_value_low", &T::rx_adc_read_value_low).widened(),
      field("tx_adc_ml_min_value_high", &T::tx_adc_ml_min_value_high).widened(),
      field("tx_adc_ml_min_value_low", &T::tx_adc_ml_min_value_low).widened(),
      field("tx_adc_write_value_high", &T::tx_adc_write_value_high).widened(),
      field("tx_adc_write_value_low", &T::tx_adc_write_value_low).widened(),
      optional("rx_offset_adc", &T::rx_offset_adc).widened(),
      optional("rx_offset_ml_min", &T::rx_offset_ml_min).widened(),
      optional("rx_slope_ml_min_per_adc", &T::rx_slope_ml_min_per_adc).widened(),
      optional("tx_offset_adc", &T::tx_offset_adc).widened(),
      optional("tx_offset_ml_min", &T::tx_offset_ml_min).widened(),
      optional("tx_slope_ml_min_per_adc", &T::tx_slope_ml_min_per_adc).widened());
};

}  // namespace common::json
