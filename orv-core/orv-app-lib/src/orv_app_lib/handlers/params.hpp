#pragma once
// Requests on a user's parameters and recorded parameter values.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers::params {

// Updates the live parameters and tells the user's recipe processes.
HandlerResult handle_update_user_params(HandlerMessage message);
// Stamps the values with the current time and publishes them as recorded values.
HandlerResult handle_update_stored_user_params(HandlerMessage message);
// Publishes the clearing and tells the user's room; no reply.
HandlerResult handle_clear_stored_user_params(HandlerMessage message);

}  // namespace orv_app_lib::handlers::params
