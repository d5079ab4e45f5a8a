#include "dispatch.hpp"

#include "orv_app_lib/handlers/connections.hpp"
#include "orv_app_lib/handlers/containers.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/params.hpp"
#include "orv_app_lib/handlers/pid.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/handlers/setup.hpp"

namespace orv_ws::session {

namespace h = orv_app_lib::handlers;
using orv_events::request::Request;

h::Handler handler_for(Request request) {
  switch (request) {
    case Request::ClearDeviceRecordables: return &h::devices::handle_clear_device_recordable;
    case Request::ClearSetup: return &h::setup::handle_clear_setup;
    case Request::CreateConnections: return &h::connections::handle_create_connection;
    case Request::CreatePidControllers: return &h::pid::handle_create_pid_controllers;
    case Request::DeleteConnections: return &h::setup::handle_delete_connections;
    case Request::DeleteContainers: return &h::setup::handle_delete_containers;
    case Request::DeleteDevices: return &h::setup::handle_delete_devices;
    case Request::DeletePidControllers: return &h::pid::handle_remove_pid_controllers;
    case Request::DeviceAction: return &h::devices::handle_device_action;
    case Request::DoRecipeInput: return &h::handle_do_recipe_input;
    case Request::DoRecipePrompt: return &h::handle_do_recipe_prompt;
    case Request::EstopRecipe: return &h::handle_estop_recipe;
    case Request::KillRecipe: return &h::handle_kill_recipe;
    case Request::RefreshDevices: return &h::devices::handle_refresh_devices;
    case Request::PauseRecipe: return &h::handle_pause_recipe;
    case Request::RunRecipe: return &h::handle_run_recipe;
    case Request::UpdateContainers: return &h::containers::handle_update_containers;
    case Request::UpdatePidControllers: return &h::pid::handle_update_pid_controllers;
    case Request::UpdateUserParams: return &h::params::handle_update_user_params;
    default: return nullptr;
  }
}

}  // namespace orv_ws::session
