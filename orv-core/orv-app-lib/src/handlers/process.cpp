#include "orv_app_lib/handlers/process.hpp"

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/recipe/run_end.hpp"
#include "orv_events/request/messages.hpp"

namespace orv_app_lib::handlers {

using orv_util::err;
namespace msg = orv_events::request::messages;

HandlerResult handle_register_process(HandlerMessage message) {
  auto read = common::json::from_value<msg::RegisterProcessMessage>(message.request.payload);
  if (!read) return err(error::to_error(read.error()));
  const std::uint64_t pid = read->pid;
  const auto setup = message.state.setup(message.user_id);
  auto recipe = setup.recipe();
  const auto stored = recipe.get_pid();
  HandlerResponse r;
  if (stored && *stored == pid) {
    recipe.assign_pid(pid);
  } else {
    // A takeover: the old process stopped, the new one running at once. An
    // old run that has ended keeps its end.
    if (message.state.settings()->settings.recipe.force_kill_on_queue.value_or(true)) recipe.kill_recipe();
    state::recipe::run_end::record_before_replacing(message.state, message.user_id, recipe, r);
    recipe.start_run(pid, orv_types::recipe::RecipeStatus::Running, false);
  }
  setup.reset_recipe();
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
