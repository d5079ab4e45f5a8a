#pragma once
// Helpers shared by the system route handlers.

#include <memory>

#include "common/error/error.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app::api::handlers::system {

// The shared application state registered on the server.
orv_util::Result<std::shared_ptr<orv_app_lib::state::AppState>, orv_app_lib::error::Error> app_state(
    const orv_app_lib::web::Request& req);

orv_app_lib::error::Error from_common(const common::error::Error& e);

}  // namespace orv_app::api::handlers::system
