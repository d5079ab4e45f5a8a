#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/params.hpp"
#include "orv_app_lib/handlers/pid.hpp"
#include "orv_app_lib/handlers/process.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/handlers/setup.hpp"
#include "orv_bg/device_hal/dispatch.hpp"

namespace orv_bg::device_hal::dispatch {

namespace h = orv_app_lib::handlers;

Handlers session_handlers() {
  return {
      {Request::ClearSetup, h::setup::handle_clear_setup},
      {Request::ClearUserRecordables, h::params::handle_clear_stored_user_params},
      {Request::CreatePidControllers, h::pid::handle_create_pid_controllers},
      {Request::DeletePidControllers, h::pid::handle_remove_pid_controllers},
      {Request::DeviceAction, h::devices::handle_device_action},
      {Request::GetDevice, h::devices::handle_get_device},
      {Request::GetDeviceLive, h::devices::handle_get_device_live},
      {Request::GetRecipeInput, h::handle_get_recipe_input},
      {Request::GetRecipeInputValue, h::handle_get_recipe_input_value},
      {Request::GetRecipePrompt, h::handle_get_recipe_prompt},
      {Request::GetSetup, h::setup::handle_get_setup},
      {Request::PauseRecipe, h::handle_pause_recipe},
      {Request::RegisterProcess, h::handle_register_process},
      {Request::SetRecipeInput, h::handle_set_recipe_input},
      {Request::SetRecipePrompt, h::handle_set_recipe_prompt},
      {Request::UpdatePidControllers, h::pid::handle_update_pid_controllers},
      {Request::UpdateProcess, h::handle_update_process_status},
      {Request::UpdateUserParams, h::params::handle_update_user_params},
      {Request::UpdateUserRecordables, h::params::handle_update_stored_user_params},
  };
}

std::function<void(std::uint8_t, const orv_app_lib::state::AppState&)> missing_lab_device_handler() {
  return [](std::uint8_t device_id, const orv_app_lib::state::AppState& state) {
    (void)h::devices::handle_missing_lab_device(device_id, state);
  };
}

}  // namespace orv_bg::device_hal::dispatch
