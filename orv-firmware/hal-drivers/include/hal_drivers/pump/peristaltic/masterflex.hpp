/*
 * Holds the values of one pump channel; the optional ones tell an absent value from a zero.
 */
#pragma once
// Run state of an analog Masterflex pump channel.

#include <cstdint>
#include <optional>
#include <string>

#include "hal_drivers/pump/peristaltic/masterflex/config.hpp"
#include "hal_drivers/types.hpp"

namespace hal_drivers::pump::peristaltic::masterflex {

struct Status {
  uint16_t rx_adc_value = 0;
  bool running = false;
  uint16_t speed = 0;
  uint16_t speed_cache = 0;
  // The width leaves room for counts multiplied by time: 65535 counts over 60000 ms already come
  // close to 32 bits.
  u128 accumulator = 0;
  std::optional<u128> accumulator_target;
  bool accumulate = true;
  std::optional<uint64_t> last_tick;
  uint8_t direction = 0;
  uint16_t rx_adc_offset = 0;
  std::optional<uint64_t> set_run_pending;

  std::string debug() const;
};

}  // namespace hal_drivers::pump::peristaltic::masterflex
