/*
 * Converts between flow in ml/min, ADC counts and accumulated counts for a peristaltic pump.
 * Calibration describes one straight line for rx and one for tx, each set by a low and a high
 * point. Every conversion calls init first, which replaces non-finite points with defaults and
 * makes sure that slopes and offsets exist before they are dereferenced.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "hal_drivers/pump/peristaltic/masterflex.hpp"

namespace hal_drivers::pump::peristaltic::masterflex {

namespace config {

namespace {
const Calibration kDefaults{};

void repair(float& value, float fallback) {
  if (!std::isfinite(value)) value = fallback;
}
}  // namespace

uint16_t to_count(float value) {
  // Limits are applied before the cast, which drops the fraction: 12.9 gives 12, while NaN and
  // negative values give 0.
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 65535.0f) return 65535;
  return static_cast<uint16_t>(value);
}

MioConfig MioConfig::with_defaults() {
  MioConfig config;
  config.calc_vals();
  return config;
}

void Calibration::init() {
  repair(rx_adc_ml_min_value_high, kDefaults.rx_adc_ml_min_value_high);
  repair(rx_adc_ml_min_value_low, kDefaults.rx_adc_ml_min_value_low);
  repair(rx_adc_read_value_high, kDefaults.rx_adc_read_value_high);
  repair(rx_adc_read_value_low, kDefaults.rx_adc_read_value_low);
  repair(tx_adc_ml_min_value_high, kDefaults.tx_adc_ml_min_value_high);
  repair(tx_adc_ml_min_value_low, kDefaults.tx_adc_ml_min_value_low);
  repair(tx_adc_write_value_high, kDefaults.tx_adc_write_value_high);
  repair(tx_adc_write_value_low, kDefaults.tx_adc_write_value_low);
  // One missing value recomputes all six. When all are present nothing is recomputed, so changing
  // a calibration point calls for calc_vals.
  if (!rx_offset_adc || !rx_offset_ml_min || !rx_slope_ml_min_per_adc || !tx_offset_adc || !tx_offset_ml_min ||
      !tx_slope_ml_min_per_adc) {
    calc_vals();
  }
}

void Calibration::calc_vals() {
  // The two points must differ in both count and flow, since the slope is a divisor below. With 0
  // ml/min at 100 counts and 50 ml/min at 1100, the slope is 0.05, the ADC offset (count at zero
  // flow) 100 and the flow offset (flow at count zero) -5.
  const float tx_slope = (tx_adc_ml_min_value_high - tx_adc_ml_min_value_low) /
                         (tx_adc_write_value_high - tx_adc_write_value_low);
  tx_slope_ml_min_per_adc = tx_slope;
  tx_offset_adc = tx_adc_write_value_low - tx_adc_ml_min_value_low / tx_slope;
  tx_offset_ml_min = tx_adc_ml_min_value_high - tx_slope * tx_adc_write_value_high;
  const float rx_slope = (rx_adc_ml_min_value_high - rx_adc_ml_min_value_low) /
                         (rx_adc_read_value_high - rx_adc_read_value_low);
  rx_slope_ml_min_per_adc = rx_slope;
  rx_offset_adc = rx_adc_read_value_low - rx_adc_ml_min_value_low / rx_slope;
  rx_offset_ml_min = rx_adc_ml_min_value_high - rx_slope * rx_adc_read_value_high;
}

uint16_t Calibration::get_rx_adc_offset() {
  init();
  return to_count(*rx_offset_adc);
}

uint16_t Calibration::ml_min_to_tx_adc(float ml_min) {
  init();
  return to_count(ml_min / *tx_slope_ml_min_per_adc + *tx_offset_adc);
}

float Calibration::tx_adc_to_ml_min(uint16_t count) {
  init();
  return static_cast<float>(count) * *tx_slope_ml_min_per_adc + *tx_offset_ml_min;
}

uint16_t Calibration::ml_min_to_rx_adc(float ml_min) {
  init();
  return to_count(ml_min / *rx_slope_ml_min_per_adc + *rx_offset_adc);
}

float Calibration::rx_adc_to_ml_min(uint16_t count) {
  init();
  return static_cast<float>(count) * *rx_slope_ml_min_per_adc + *rx_offset_ml_min;
}

double Calibration::accumulator_to_ml(u128 accumulator, u128 per_minute) {
  init();
  // Integer division keeps whole count-minutes only, and per_minute must not be 0. Just the slope
  // is applied afterwards, not the offset.
  const u128 count_minutes = accumulator / per_minute;
  return static_cast<double>(count_minutes) * static_cast<double>(*rx_slope_ml_min_per_adc);
}

u128 Calibration::ml_to_accumulator_target(double ml, u128 per_minute) {
  init();
  // Inverse of accumulator_to_ml: with slope 0.5 and per_minute 1000, 2 ml gives 2 × 2 × 1000 =
  // 4000, which converts back to 2 ml.
  const double target = (1.0 / static_cast<double>(*rx_slope_ml_min_per_adc)) * ml * static_cast<double>(per_minute);
  if (std::isnan(target) || target <= 0.0) return 0;
  // 2^128 as a double; anything at or beyond it saturates.
  if (target >= 340282366920938463463374607431768211456.0) return ~u128{0};
  return static_cast<u128>(target);
}

}  // namespace config

namespace {
std::string opt(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt128(const std::optional<u128>& v) { return v ? fmt::format("Some({})", to_string(*v)) : "None"; }
}  // namespace

std::string Status::debug() const {
  // Optional fields print as Some(n) or None, and the 128-bit counters are turned into text by
  // to_string first.
  return fmt::format(
      "Status {{ rx_adc_value: {}, running: {}, speed: {}, speed_cache: {}, accumulator: {}, "
      "accumulator_target: {}, accumulate: {}, last_tick: {}, direction: {}, rx_adc_offset: {}, "
      "set_run_pending: {} }}",
      rx_adc_value, running, speed, speed_cache, to_string(accumulator), opt128(accumulator_target), accumulate,
      opt(last_tick), direction, rx_adc_offset, opt(set_run_pending));
}

}  // namespace hal_drivers::pump::peristaltic::masterflex
