/*
 * Accepts DAC counts without keeping them and models the port expander as a 16-bit word, so a pin
 * reads back what was last written to it.
 */
#pragma once
// MCP492x DAC (speed output) and MCP23017 port expander; mocked on this system.

#include <cstdint>
#include <string>

#include "orv_util/result.hpp"

namespace hal_drivers::dac::mcp492x {

enum class Error : uint8_t { Spi };

std::string debug(Error e);

struct MCP492X {
  orv_util::Status<Error> set_adc(uint16_t /*count*/) const { return orv_util::Ok{}; }
};

}  // namespace hal_drivers::dac::mcp492x

namespace hal_drivers::io::mcp23017 {

enum class Error : uint8_t { I2c };

struct MCP23017 {
  uint8_t address = 0x20;
  // Bit n is pin n, for pins 0 to 15. From 0, writing pin 3 high gives 0x0008; higher pin numbers
  // return an error and leave the word unchanged.
  uint16_t outputs = 0;

  orv_util::Status<Error> init_hardware() { return orv_util::Ok{}; }
  orv_util::Status<Error> digital_write(uint8_t pin, bool high) {
    if (pin >= 16) return orv_util::err(Error::I2c);
    outputs = static_cast<uint16_t>(high ? outputs | (1u << pin) : outputs & ~(1u << pin));
    return orv_util::Ok{};
  }
  orv_util::Result<bool, Error> digital_read(uint8_t pin) const {
    if (pin >= 16) return orv_util::err(Error::I2c);
    return ((outputs >> pin) & 1u) != 0;
  }
};

}  // namespace hal_drivers::io::mcp23017
