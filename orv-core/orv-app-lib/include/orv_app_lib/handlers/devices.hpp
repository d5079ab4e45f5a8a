#pragma once
// Requests on one user's devices, and the notice that a lab device stopped
// answering.

#include <cstdint>

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::devices {

// Routes the action to its device and publishes the device's frames in order;
// a changed configuration is pushed to the user's room as "get_device".
HandlerResult handle_device_action(HandlerMessage message);
HandlerResult handle_get_device(HandlerMessage message);
HandlerResult handle_get_device_live(HandlerMessage message);
// Publishes ClearDeviceRecordables; no reply.
HandlerResult handle_clear_device_recordable(HandlerMessage message);
// Empties the lab's device list whoever asks; {"force": true} also asks the
// links to find their devices again (ResetLabDevices). No reply.
HandlerResult handle_refresh_devices(HandlerMessage message);
// Tells the lab's room that the device is gone.
HandlerResult handle_missing_lab_device(std::uint8_t device_id, const state::AppState& state);

}  // namespace orv_app_lib::handlers::devices
