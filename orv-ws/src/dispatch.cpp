#include "dispatch.hpp"

#include "orv_app_lib/handlers/connections.hpp"
#include "orv_app_lib/handlers/containers.hpp"
#include "orv_app_lib/handlers/setup.hpp"

namespace orv_ws::session {

namespace h = orv_app_lib::handlers;
using orv_events::request::Request;

h::Handler handler_for(Request request) {
  switch (request) {
    case Request::ClearSetup: return &h::setup::handle_clear_setup;
    case Request::CreateConnections: return &h::connections::handle_create_connection;
    case Request::DeleteConnections: return &h::setup::handle_delete_connections;
    case Request::DeleteContainers: return &h::setup::handle_delete_containers;
    case Request::DeleteDevices: return &h::setup::handle_delete_devices;
    case Request::UpdateContainers: return &h::containers::handle_update_containers;
    default: return nullptr;
  }
}

}  // namespace orv_ws::session
