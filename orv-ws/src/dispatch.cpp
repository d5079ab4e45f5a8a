/*
 * Passes the lookup to the shared handler map, with the transport fixed to WebSocket.
 */
#include "dispatch.hpp"

#include "orv_app_lib/handlers/transports.hpp"

namespace orv_ws::session {

namespace h = orv_app_lib::handlers;
using orv_events::request::Request;

h::Handler handler_for(Request request) { return h::handler_for(h::Transport::WebSocket, request); }

}  // namespace orv_ws::session
