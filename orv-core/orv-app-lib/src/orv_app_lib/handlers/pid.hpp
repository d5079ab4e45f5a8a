#pragma once
// Requests that create, change and remove a user's PID controllers. Each
// change is pushed to the user's room; a recipe process that asked also gets
// it over its own connection.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::pid {

HandlerResult handle_create_pid_controllers(HandlerMessage message);
HandlerResult handle_update_pid_controllers(HandlerMessage message);
HandlerResult handle_remove_pid_controllers(HandlerMessage message);

}  // namespace orv_app_lib::handlers::pid
