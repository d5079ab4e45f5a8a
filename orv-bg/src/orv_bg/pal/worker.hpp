#pragma once
// The peripheral-layer worker: owns the board's peripheral layer, creates
// its configured devices in the layer and in the lab, forwards the lab's
// frames to it, ticks it and hands its status frames to the device HAL loop.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/state/state.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_events/events.hpp"
#include "orv_util/result.hpp"
#include "rpi_hal/orv_pal.hpp"

namespace orv_bg::pal {

class PalWorker {
 public:
  explicit PalWorker(orv_app_lib::state::AppState state) : state_(std::move(state)) {}

  // Runs until Shutdown, until there is no device to drive, or until the
  // layer cannot be started or re-initialised (the error, already logged).
  boost::asio::awaitable<orv_util::Status<std::string>> run(orv_events::events::Sender tx,
                                                            device_hal::HalSender hal_tx);

  // Creates every configured device in the layer and in the lab's setup,
  // then boots the layer (a boot error is only logged).
  orv_util::Status<std::string> init(rpi_hal::OrvPal& pal) const;

  // What one broadcast event did to the layer.
  enum class Handled { Ignored, Estopped, Commanded, Reset, Shutdown };
  // Applies one event; an error only when a reset cannot re-create the devices.
  orv_util::Result<Handled, std::string> handle(rpi_hal::OrvPal& pal, const orv_events::events::GlobalEvent& ev) const;

  // Stores a device's new configuration in settings.toml, read afresh, and
  // once written in the settings the state holds; no `pal` section in the
  // file means nothing to store.
  orv_util::Status<std::string> write_settings(rpi_hal::interface::messages::CreateDeviceMessage message) const;

 private:
  orv_app_lib::state::AppState state_;
};

}  // namespace orv_bg::pal
