#pragma once
// Public stored models: the paged list of one kind and one row by id.
// The route gates check the caller.

#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_app_lib/web/handler.hpp"

namespace orv_app::api::handlers::models {

namespace web = orv_app_lib::web;

// GET /api/{models}
web::HandlerResult get_public_models(web::Request& req, web::Query<orv_app_lib::db::PaginationRequestQuery> q);
// GET /api/{models}/{model_id}
web::HandlerResult get_model(web::Request& req);

}  // namespace orv_app::api::handlers::models
