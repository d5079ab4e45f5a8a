#pragma once
// User administration: the account list and changes of an account's state,
// permission flags and settings. The route gates check the caller.

#include <string>

#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_app_lib/web/handler.hpp"

namespace orv_app::api::handlers::users {

namespace web = orv_app_lib::web;

web::HandlerResult get_users(web::Request& req, web::Query<orv_app_lib::db::PaginationRequestQuery> q);
// POST /api/users/{user_id}/{models} for info, permissions and settings.
web::HandlerResult update_users_models(web::Request& req, web::Json<common::json::Json> body);

}  // namespace orv_app::api::handlers::users
