#pragma once
// The background device service: binds the recipe socket, starts the
// service's tasks and waits for a stop signal (ctrl-c, SIGTERM, SIGHUP) or
// Shutdown.

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/state/state.hpp"
#include "orv_bg/error.hpp"
#include "orv_util/result.hpp"

namespace orv_bg {

// Runs on the calling coroutine's executor (the service's multi-thread
// runtime). A listener that cannot be bound is returned at once; otherwise
// returns after Shutdown, leaving the tasks to end on their own Shutdown.
boost::asio::awaitable<orv_util::Status<Error>> run(orv_app_lib::state::AppState state);

}  // namespace orv_bg
