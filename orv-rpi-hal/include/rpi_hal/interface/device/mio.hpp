#pragma once
// Analog Masterflex pump answering protocol frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hal_drivers/pump/peristaltic/masterflex/config.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/periphs/mio.hpp"

namespace rpi_hal::interface::device::mio {

using hal_drivers::pump::peristaltic::masterflex::config::MioConfig;

inline constexpr size_t kSerialCapacity = 16;

struct Device {
  MioConfig config = MioConfig::with_defaults();
  device::Ticker event_ticker{std::chrono::milliseconds(40)};
  double ml_done = 0.0;
  float ml_min = 0.0f;
  uint16_t rx_adc_value = 0;
  uint16_t speed = 0;
  uint8_t status = 0;
  // The point of a calibration run step (set-calibration flag 0) when it was the
  // last set-calibration command and no start, stop, speed change or emergency
  // stop came since; only then is a measurement for that point applied.
  std::optional<uint8_t> calibration_run;
  std::string masterflex_sn;
  float tubing_length_mm = 0.0f;
  float tubing_id_mm = 0.0f;
};

class MioDevice {
 public:
  device::DeviceBase base;
  Device device;

  MioDevice(uint8_t device_id, periphs::mio::MioIndex peripheral)
      : MioDevice(device_id, "", peripheral, MioConfig::with_defaults()) {}
  static MioDevice new_from_config(uint8_t device_id, std::string_view name, periphs::mio::MioIndex peripheral,
                                   const MioConfig& config) {
    return MioDevice(device_id, name, peripheral, config);
  }

  error::Result<std::optional<periphs::mio::MioCommand>> handle_command(const orv_protocol::data::Data& frame,
                                                                        ParsedFrame& parsed);
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_data(uint8_t device_id) const;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_data() const;
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_status_response() const {
    return to_status_data(base.device_id);
  }
  orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> to_set_config_response() const {
    return to_set_config_data();
  }
  messages::CreateDeviceMessage to_create_message() const;
  bool should_do_events(device::Instant now) const { return device.event_ticker.ready(now); }
  periphs::mio::MioIndex to_mio_peripheral() const { return static_cast<periphs::mio::MioIndex>(base.periph_index); }

 private:
  MioDevice(uint8_t device_id, std::string_view name, periphs::mio::MioIndex peripheral, const MioConfig& config);
  std::optional<periphs::mio::MioCommand> device_command(const orv_protocol::data::Data& frame, ParsedFrame& parsed,
                                                         error::Status& failure);
};

// Flow in mL/min of a rate in a pump rate unit; unknown units give 0.
float rate_to_ml_min(uint8_t units, float value);

}  // namespace rpi_hal::interface::device::mio
