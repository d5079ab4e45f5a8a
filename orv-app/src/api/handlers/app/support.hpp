#pragma once
// What the /api/app handlers share: the application state and the user
// named by the path.

#include <memory>
#include <string_view>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app::api::handlers::app {

using common::types::user::UserId;
using orv_app_lib::error::Error;
using orv_app_lib::state::AppState;

// The state registered with the server; an error when there is none.
orv_util::Result<std::shared_ptr<AppState>, Error> state_of(const orv_app_lib::web::Request& req);

enum class PathUser { Absent, Malformed };
// The `user_id` segment: absent, or not "L" nor digits.
orv_util::Result<UserId, PathUser> read_path_user(const orv_app_lib::web::Request& req);
// As above with the route's usual errors: "Missing user_id", the user-id error.
orv_util::Result<UserId, Error> path_user(const orv_app_lib::web::Request& req);
Error user_id_error();

}  // namespace orv_app::api::handlers::app
