#pragma once
// The request map of the channel: the handler that serves each request name.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_ws::session {

// The handler of a request served over the channel; nullptr when the name has
// none (logged as unimplemented). "join" and "list_rooms" are the session's own.
orv_app_lib::handlers::Handler handler_for(orv_events::request::Request request);

}  // namespace orv_ws::session
