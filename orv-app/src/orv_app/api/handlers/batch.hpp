#pragma once
// Many stored items of one user at once: the batch route (delete, or prepare
// a download and answer its link) and the download link's route.

#include <string>

#include "orv_app_lib/state/app/downloads.hpp"
#include "orv_app_lib/web/handler.hpp"

namespace orv_app::api::handlers::batch {

namespace web = orv_app_lib::web;

// POST /api/users/{user_id}/{models}/batch; the body is read here so that a
// path error is answered before it.
web::HandlerResult batch_modify_users_models(web::Request& req, web::Json<common::json::Json> body,
                                             orv_app_lib::state::app::DownloadRegistry& downloads);
// GET /api/users/{user_id}/{models}/download?uuid=...
web::HandlerResult download_users_models(web::Request& req, orv_app_lib::state::app::DownloadRegistry& downloads);

}  // namespace orv_app::api::handlers::batch
