/*
 * Builds the table of recipe-socket handlers by asking for a handler for each request value below
 * kRequestCount, and wraps the missing-lab-device handler as a callback.
 */
#include <cstddef>

#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/transports.hpp"
#include "orv_bg/device_hal/dispatch.hpp"

namespace orv_bg::device_hal::dispatch {

namespace h = orv_app_lib::handlers;

Handlers session_handlers() {
  Handlers out;
  for (std::size_t i = 0; i < orv_events::request::kRequestCount; ++i) {
    const auto request = static_cast<Request>(i);
    // A request without a handler for this transport gets no entry, so a lookup in the table can
    // miss.
    if (auto handler = h::handler_for(h::Transport::RecipeSocket, request)) out.emplace(request, handler);
  }
  return out;
}

std::function<void(std::uint8_t, const orv_app_lib::state::AppState&)> missing_lab_device_handler() {
  return [](std::uint8_t device_id, const orv_app_lib::state::AppState& state) {
    (void)h::devices::handle_missing_lab_device(device_id, state);
  };
}

}  // namespace orv_bg::device_hal::dispatch
