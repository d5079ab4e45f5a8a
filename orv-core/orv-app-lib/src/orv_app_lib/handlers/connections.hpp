#pragma once
// "create_connections": one new tubing connection, pushed to the user's room.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::connections {

HandlerResult handle_create_connection(HandlerMessage message);

}  // namespace orv_app_lib::handlers::connections
