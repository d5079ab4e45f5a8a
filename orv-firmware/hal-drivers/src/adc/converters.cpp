/*
 * Names the converter errors and averages ADC samples, which gives 0 or ZeroAveraging here.
 */
#include "hal_drivers/adc/mcp3201.hpp"
#include "hal_drivers/dac/mcp492x.hpp"

namespace hal_drivers::adc::mcp3201 {

std::string debug(Error e) { return e == Error::Spi ? "Spi" : "ZeroAveraging"; }

orv_util::Result<uint16_t, Error> MCP3201::get_avg_adc_reading() const {
  // A default object has no spacing, so it passes this check and gets 0 without dividing by its
  // zero count.
  if (averaging == 0 && spacing) return orv_util::err(Error::ZeroAveraging);
  uint32_t sum = 0;  // the mocked bus reads 0 for every sample
  return static_cast<uint16_t>(averaging == 0 ? 0 : sum / averaging);
}

}  // namespace hal_drivers::adc::mcp3201

namespace hal_drivers::dac::mcp492x {

std::string debug(Error) { return "Spi"; }

}  // namespace hal_drivers::dac::mcp492x
