#pragma once
// A user's stored models: the paged lists, one row by id, saving and
// uploading. The route gates check the caller and the path user.

#include <cstdint>

#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_app_lib/web/handler.hpp"

namespace orv_app::api::handlers::users::models {

namespace web = orv_app_lib::web;

// Largest file part an upload takes.
inline constexpr std::uint64_t kMaxUploadPart = 8 * 1024 * 1024;

// GET /api/users/{user_id}/{models}
web::HandlerResult get_users_models(web::Request& req, web::Query<orv_app_lib::db::PaginationRequestQuery> q);
// GET /api/users/{user_id}/{models}/{model_id}
web::HandlerResult get_users_model(web::Request& req);
// POST /api/users/{user_id}/{models}/save and .../save/{model_id}
web::HandlerResult save_users_model(web::Request& req,
                                    web::Json<web::users::models::SaveUsersModelRequestPayload> body);
// POST /api/users/{user_id}/{models}/upload: the first file part with
// content becomes a new row under a name unique for the user.
web::HandlerResult upload_users_models(web::Request& req);

}  // namespace orv_app::api::handlers::users::models
