/*
 * Handles two requests about the process that runs a recipe: one registers its pid and takes over
 * the user's recipe, the other records a new status. Both decode first, so a bad payload changes
 * nothing.
 */
#include "orv_app_lib/handlers/process.hpp"

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_events/request/messages.hpp"

namespace orv_app_lib::handlers {

using orv_util::err;
namespace msg = orv_events::request::messages;

HandlerResult handle_register_process(HandlerMessage message) {
  auto read = common::json::from_value<msg::RegisterProcessMessage>(message.request.payload);
  if (!read) return err(error::to_error(read.error()));
  HandlerResponse r = state::recipe::take_over(message.state, message.user_id, read->pid);
  // The acknowledgement is added to the response take_over returned; a fresh response would drop
  // what it put there.
  r.ack(Request::RegisterProcess);
  return r;
}

HandlerResult handle_update_process_status(HandlerMessage message) {
  auto read = common::json::from_value<msg::UpdateProcessStatusMessage>(message.request.payload);
  if (!read) return err(error::to_error(read.error()));
  message.state.setup(message.user_id).recipe().update_status(read->status);
  HandlerResponse r;
  r.ack(Request::UpdateProcess);
  return r;
}

}  // namespace orv_app_lib::handlers
