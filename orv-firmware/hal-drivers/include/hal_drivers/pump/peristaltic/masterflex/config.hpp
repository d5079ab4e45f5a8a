#pragma once
// Two-point calibration of an analog Masterflex pump channel: flow (mL/min)
// against DAC output counts and ADC read-back counts. Single precision.

#include <cstdint>
#include <optional>

#include "hal_drivers/types.hpp"

namespace hal_drivers::pump::peristaltic::masterflex::config {

// The eight calibration points and the six line values derived from them,
// with the conversions between flow and converter counts. The analog channel
// below and the host's pump model each keep one per channel.
struct Calibration {
  float rx_adc_ml_min_value_high = 150.0f;
  float rx_adc_ml_min_value_low = 7.6f;
  float rx_adc_read_value_high = 3961.0f;
  float rx_adc_read_value_low = 986.0f;
  float tx_adc_ml_min_value_high = 150.0f;
  float tx_adc_ml_min_value_low = 0.0f;
  float tx_adc_write_value_high = 4000.0f;
  float tx_adc_write_value_low = 1000.0f;
  std::optional<float> rx_offset_adc;
  std::optional<float> rx_offset_ml_min;
  std::optional<float> rx_slope_ml_min_per_adc;
  std::optional<float> tx_offset_adc;
  std::optional<float> tx_offset_ml_min;
  std::optional<float> tx_slope_ml_min_per_adc;

  // Repairs non-finite points; derives the line values when any is absent.
  void init();
  // Recomputes all six derived values from the points.
  void calc_vals();

  // Each conversion runs init first; counts are clamped to 0..65535.
  uint16_t get_rx_adc_offset();
  uint16_t ml_min_to_tx_adc(float ml_min);
  float tx_adc_to_ml_min(uint16_t count);
  uint16_t ml_min_to_rx_adc(float ml_min);
  float rx_adc_to_ml_min(uint16_t count);
  // An accumulator of read-back counts times time, `per_minute` time units
  // making one minute, to millilitres (whole count-minutes only), and back:
  // negative or NaN gives 0, beyond the range the largest value.
  double accumulator_to_ml(u128 accumulator, u128 per_minute);
  u128 ml_to_accumulator_target(double ml, u128 per_minute);

  bool operator==(const Calibration&) const = default;
};

// The analog channel's calibration; its accumulator counts milliseconds.
struct MioConfig : Calibration {
  static constexpr u128 kMillisPerMinute = 60000;

  // Defaults with the six derived values computed.
  static MioConfig with_defaults();

  double accumulator_to_ml(u128 accumulator) { return Calibration::accumulator_to_ml(accumulator, kMillisPerMinute); }
  u128 ml_to_accumulator_target(double ml) { return Calibration::ml_to_accumulator_target(ml, kMillisPerMinute); }

  bool operator==(const MioConfig&) const = default;
};

// A float as a converter count: truncated, clamped to 0..65535, NaN gives 0.
uint16_t to_count(float value);

}  // namespace hal_drivers::pump::peristaltic::masterflex::config
