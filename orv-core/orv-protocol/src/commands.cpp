/*
 * Converts between command field values and device units: unit codes to scale factors, flag arrays
 * to a 16-bit word, and a flow rate to a pump velocity. It also repacks one pump's settings as a
 * masterflex command. The functions keep no state.
 */
#include <cmath>

#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"

namespace orv_protocol::command {

std::optional<float> balance::status::grams_per_unit(uint8_t unit) {
  static constexpr float k[] = {1.0f, 28.34952f, 453.59238f, 1000.0f, 0.2f, 101.9716f};
  // The bound is the table's last index, so the two must change together.
  if (unit > 5) return std::nullopt;
  return k[unit];
}

std::optional<float> pressure::transducer::status::torr_per_unit(uint8_t unit) {
  static constexpr float k[] = {1.0f, 51.71493f, 760.0f, 0.007500617f, 750.0617f};
  if (unit > 4) return std::nullopt;
  return k[unit];
}

}  // namespace orv_protocol::command

namespace orv_protocol::command::types::pump::syringe::tricontinent {

uint16_t initialize::encode_optional_initialize(const std::array<std::optional<bool>, 16>& flags) {
  uint16_t w = 0;
  // Flag 0 lands in bit 15 and flag 15 in bit 0. An absent flag encodes like false, so decoding
  // cannot tell them apart.
  for (unsigned i = 0; i < 16; ++i)
    if (flags[i].value_or(false)) w = static_cast<uint16_t>(w | (1u << (15 - i)));
  return w;
}

uint16_t initialize::encode_initialize(const std::array<bool, 16>& flags) {
  uint16_t w = 0;
  for (unsigned i = 0; i < 16; ++i)
    if (flags[i]) w = static_cast<uint16_t>(w | (1u << (15 - i)));
  return w;
}

std::array<bool, 16> initialize::decode_initialize(uint16_t word) {
  std::array<bool, 16> f{};
  for (unsigned i = 0; i < 16; ++i) f[i] = (word >> (15 - i)) & 1u;
  return f;
}

// Steps per second are the flow divided by the volume of one step times 60. With 600 ul/min, a
// 3000 ul syringe, mode 0 and series 0, that is 600 / (3000 / 6000 * 60) = 20; mode 2 has eight
// times the steps and gives 160.
uint32_t ul_min_to_velocity(float ul_min, float syringe_volume_ul, uint8_t plunger_mode, uint8_t pump_series) {
  float steps = pump_series == 1 ? 48000.0f : pump_series == 3 ? 24000.0f : 6000.0f;
  if (plunger_mode >= 2) steps *= 8.0f;
  const float v = ul_min / ((syringe_volume_ul / steps) * 60.0f);
  uint32_t u;
  // Converting a NaN, negative or too large float to uint32_t is undefined, so these are sorted
  // out before the cast. A zero volume with a positive flow gives infinity and ends at the cap.
  if (std::isnan(v) || v <= 0.0f) {
    u = 0;
  } else if (v >= 4294967295.0f) {
    u = 4294967295u;
  } else {
    u = static_cast<uint32_t>(v);
  }
  const uint32_t cap = plunger_mode <= 1 ? 6000u : 48000u;
  return u < cap ? u : cap;
}

}  // namespace orv_protocol::command::types::pump::syringe::tricontinent

namespace orv_protocol::command::types::systems::tff::set_config {

pump::peristaltic::masterflex::set_config::Commands PumpSetConfig::to_masterflex_set_config() const {
  pump::peristaltic::masterflex::set_config::Commands c;
  c.name = name;
  c.stat.entries.push_back(stat);
  c.scaling.entries.push_back(config);
  return c;
}

}  // namespace orv_protocol::command::types::systems::tff::set_config
