#pragma once
// MCP3201 12-bit ADC: the read-back converter of an analog pump channel.
// On this system the SPI bus is mocked and every reading is 0.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "orv_util/result.hpp"

namespace hal_drivers::adc::mcp3201 {

enum class Error : uint8_t { Spi, ZeroAveraging };

std::string debug(Error e);

struct MCP3201 {
  std::optional<std::chrono::microseconds> interval;
  uint16_t averaging = 0;
  std::optional<std::chrono::microseconds> spacing;

  void set_averaging(uint16_t samples, std::chrono::microseconds sample_spacing) {
    averaging = samples;
    spacing = sample_spacing;
  }
  // Average of `averaging` samples; a count of 0 with a spacing set is refused.
  orv_util::Result<uint16_t, Error> get_avg_adc_reading() const;
};

}  // namespace hal_drivers::adc::mcp3201
