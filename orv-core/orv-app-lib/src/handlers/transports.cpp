/*
 * Decides which requests each transport may serve, which function handles them, and which are
 * refused while the job queue is backed up. These answers come from one constant table with one
 * row per request. serves tests a row's transport bits, handler_for builds on it to give the
 * handler, and admit looks only at the held flag, so a caller has to ask about the transport
 * separately.
 */
#include "orv_app_lib/handlers/transports.hpp"

#include <array>

#include "orv_app_lib/jobs/queue.hpp"

#include "orv_app_lib/handlers/connections.hpp"
#include "orv_app_lib/handlers/containers.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/params.hpp"
#include "orv_app_lib/handlers/pid.hpp"
#include "orv_app_lib/handlers/process.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/handlers/setup.hpp"

namespace orv_app_lib::handlers {

namespace transport_table {

// The values are bits: Both is 1 | 2 = 3, so one AND with a transport's bit tells whether a row
// covers it. A further transport would need a free bit such as 4.
enum class Over : std::uint8_t { WebSocket = 1, RecipeSocket = 2, Both = 3 };

struct Served {
  Request request;
  Handler handler;  // nullptr: the transport serves it itself
  Over over;
  // Rows that leave this out get false; only RegisterProcess and RunRecipe set it.
  bool held = false;  // refused while the audit trail's backlog is full
};

// Every request served over some transport; the names not listed are served
// over none.
constexpr Served kServed[] = {
    {Request::AddDevice, nullptr, Over::RecipeSocket},
    {Request::ClearDeviceRecordables, &devices::handle_clear_device_recordable, Over::WebSocket},
    {Request::ClearSetup, &setup::handle_clear_setup, Over::Both},
    {Request::ClearUserRecordables, &params::handle_clear_stored_user_params, Over::RecipeSocket},
    {Request::CreateConnections, &connections::handle_create_connection, Over::WebSocket},
    {Request::CreatePidControllers, &pid::handle_create_pid_controllers, Over::Both},
    {Request::DeleteConnections, &setup::handle_delete_connections, Over::WebSocket},
    {Request::DeleteContainers, &setup::handle_delete_containers, Over::WebSocket},
    {Request::DeleteDevices, &setup::handle_delete_devices, Over::WebSocket},
    {Request::DeletePidControllers, &pid::handle_remove_pid_controllers, Over::Both},
    {Request::DeviceAction, &devices::handle_device_action, Over::Both},
    {Request::DoRecipeInput, &handle_do_recipe_input, Over::WebSocket},
    {Request::DoRecipePrompt, &handle_do_recipe_prompt, Over::WebSocket},
    {Request::EstopRecipe, &handle_estop_recipe, Over::WebSocket},
    {Request::GetDevice, &devices::handle_get_device, Over::RecipeSocket},
    {Request::GetDeviceLive, &devices::handle_get_device_live, Over::RecipeSocket},
    {Request::GetRecipeInput, &handle_get_recipe_input, Over::RecipeSocket},
    {Request::GetRecipeInputValue, &handle_get_recipe_input_value, Over::RecipeSocket},
    {Request::GetRecipePrompt, &handle_get_recipe_prompt, Over::RecipeSocket},
    {Request::GetSetup, &setup::handle_get_setup, Over::RecipeSocket},
    {Request::Join, nullptr, Over::WebSocket},
    {Request::KillRecipe, &handle_kill_recipe, Over::WebSocket},
    {Request::ListRooms, nullptr, Over::WebSocket},
    {Request::PauseRecipe, &handle_pause_recipe, Over::Both},
    {Request::RefreshDevices, &devices::handle_refresh_devices, Over::WebSocket},
    {Request::RegisterProcess, &handle_register_process, Over::RecipeSocket, true},
    {Request::RunRecipe, &handle_run_recipe, Over::WebSocket, true},
    {Request::SetRecipeInput, &handle_set_recipe_input, Over::RecipeSocket},
    {Request::SetRecipePrompt, &handle_set_recipe_prompt, Over::RecipeSocket},
    {Request::UpdateContainers, &containers::handle_update_containers, Over::WebSocket},
    {Request::UpdatePidControllers, &pid::handle_update_pid_controllers, Over::Both},
    {Request::UpdateProcess, &handle_update_process_status, Over::RecipeSocket},
    {Request::UpdateUserParams, &params::handle_update_user_params, Over::Both},
    {Request::UpdateUserRecordables, &params::handle_update_stored_user_params, Over::RecipeSocket},
};

const Served* find(Request request) {
  // The first match wins, so a second row for the same request would never be reached. The pointer
  // refers to the static table and stays valid for the life of the program.
  for (const auto& s : kServed)
    if (s.request == request) return &s;
  return nullptr;
}

}  // namespace transport_table

bool serves(Transport transport, Request request) {
  const auto* s = transport_table::find(request);
  // Any transport other than WebSocket is taken to be the recipe socket.
  const auto bit = transport == Transport::WebSocket ? transport_table::Over::WebSocket
                                                     : transport_table::Over::RecipeSocket;
  // EstopRecipe over the recipe socket gives 1 & 2 = 0 and is not served; PauseRecipe gives 3 & 2
  // = 2 and is. A request without a row stops at the null test.
  return s && (static_cast<std::uint8_t>(s->over) & static_cast<std::uint8_t>(bit)) != 0;
}

Handler handler_for(Transport transport, Request request) {
  // nullptr has two meanings: the request is not served over this transport, or the transport
  // serves it itself, as with Join. Calling serves tells them apart. The second lookup cannot give
  // null, because serves has just found the row.
  return serves(transport, request) ? transport_table::find(request)->handler : nullptr;
}

orv_util::Status<Error> admit(Request request, const std::shared_ptr<jobs::Queue>& queue) {
  const auto* s = transport_table::find(request);
  // A request with no row, or one that is not held, passes without the queue being asked. Passing
  // here does not mean that a transport serves it.
  if (!s || !s->held) return orv_util::Ok{};
  return jobs::admit(queue);
}

}  // namespace orv_app_lib::handlers
