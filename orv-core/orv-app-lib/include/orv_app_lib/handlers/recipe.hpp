#pragma once
// Recipe requests: running (resuming), pausing, emergency-stopping and killing
// the user's recipe process, and the prompts and input requests through which
// a running recipe asks the person at the browser something.
//
// Browser requests: "run_recipe", "pause_recipe", "estop_recipe",
// "kill_recipe", "do_recipe_prompt", "do_recipe_input". Recipe-process
// requests: "pause_recipe", "set_recipe_prompt", "get_recipe_prompt",
// "set_recipe_input", "get_recipe_input", "get_recipe_input_value".

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers {

HandlerResult handle_run_recipe(HandlerMessage message);
HandlerResult handle_pause_recipe(HandlerMessage message);
HandlerResult handle_estop_recipe(HandlerMessage message);
HandlerResult handle_kill_recipe(HandlerMessage message);

// Tells the user's recipe processes which recipe command the browser issued:
// `recipe_status` with the quoted request name. Nothing for requests that came
// from a recipe process.
orv_util::Status<Error> handle_emit_recipe_status_to_tcp_client(const UserId& user_id, const Source& source,
                                                                const state::AppState& state, Request request);

HandlerResult handle_set_recipe_prompt(HandlerMessage message);
// `get_recipe_prompt` {"prompt"}; no reply while none is pending.
HandlerResult handle_get_recipe_prompt(HandlerMessage message);
HandlerResult handle_do_recipe_prompt(HandlerMessage message);
HandlerResult handle_set_recipe_input(HandlerMessage message);
// `get_recipe_input` {"input"}; no reply while none is pending.
HandlerResult handle_get_recipe_input(HandlerMessage message);
// `get_recipe_input_value` {"value"} (null when unanswered or none pending);
// the pending input is removed.
HandlerResult handle_get_recipe_input_value(HandlerMessage message);
HandlerResult handle_do_recipe_input(HandlerMessage message);

}  // namespace orv_app_lib::handlers
