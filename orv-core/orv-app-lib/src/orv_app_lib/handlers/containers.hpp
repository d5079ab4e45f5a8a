#pragma once
// "update_containers": container edits, the whole list pushed to the user's room.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::containers {

HandlerResult handle_update_containers(HandlerMessage message);

}  // namespace orv_app_lib::handlers::containers
