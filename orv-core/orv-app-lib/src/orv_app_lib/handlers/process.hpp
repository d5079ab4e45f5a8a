#pragma once
// The requests with which a recipe process announces itself
// ("register_process" {"pid"}) and reports its status ("update_process"
// {"status"}). Both reply with their acknowledgement.

#include "orv_app_lib/handlers/frame.hpp"

namespace orv_app_lib::handlers {

// Unless the recipe setting force_kill_on_queue is false, a process other
// than the recorded one takes over: the recorded process is killed first.
// A recorded run that had already ended gets its end recorded (the system
// event in the response). The reported process is then recorded and the
// recipe's session data reset.
HandlerResult handle_register_process(HandlerMessage message);
// A known status text sets the status; any other text changes nothing.
HandlerResult handle_update_process_status(HandlerMessage message);

}  // namespace orv_app_lib::handlers
