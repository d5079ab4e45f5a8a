#include "orv_app_lib/handlers/setup.hpp"
#include "orv_bg/device_hal/dispatch.hpp"

namespace orv_bg::device_hal::dispatch {

namespace h = orv_app_lib::handlers::setup;

Handlers session_handlers() {
  return {
      {Request::ClearSetup, h::handle_clear_setup},
      {Request::GetSetup, h::handle_get_setup},
  };
}

std::function<void(std::uint8_t, const orv_app_lib::state::AppState&)> missing_lab_device_handler() {
  return nullptr;
}

}  // namespace orv_bg::device_hal::dispatch
