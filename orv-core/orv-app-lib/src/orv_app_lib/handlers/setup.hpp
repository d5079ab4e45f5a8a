#pragma once
// Requests on a user's whole setup graph.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::setup {

// reply: ["get_setup", compact setup as JSON text]
HandlerResult handle_get_setup(HandlerMessage message);
// reply: ["clear_setup","ack"]
HandlerResult handle_clear_setup(HandlerMessage message);
// Each pushes its "deleted_*" notice to the user's room; no reply.
HandlerResult handle_delete_devices(HandlerMessage message);
HandlerResult handle_delete_connections(HandlerMessage message);
HandlerResult handle_delete_containers(HandlerMessage message);

}  // namespace orv_app_lib::handlers::setup
