#pragma once
// Stored setups, layouts and recipes: fetch by id, a user's paged lists of
// each model kind, and saving a model (optionally from the live state).

#include <cstdint>
#include <string_view>

#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::response {

using web::HandlerResult;

// HTTP 400, message "invalid model", error {7, "invalid model"}.
HandlerResult invalid_model_response(const web::Request& req);

// One stored row by id. A row that is neither public nor the viewer's is
// answered as missing (success without data) unless the viewer is an
// administrator.
HandlerResult get_setup(const web::Request& req, const orv_entity::DatabaseConnection& db, std::int32_t id,
                        const web::auth::User& viewer);
HandlerResult get_layout(const web::Request& req, const orv_entity::DatabaseConnection& db, std::int32_t id,
                         const web::auth::User& viewer);
HandlerResult get_recipe(const web::Request& req, const orv_entity::DatabaseConnection& db, std::int32_t id,
                         const web::auth::User& viewer);

// GET /api/users/{user_id}/{models}: the path user's rows of the kind.
HandlerResult get_users_models(const web::Request& req, const db::PaginationRequestQuery& query,
                               const state::AppState& state);

// POST /api/users/{user_id}/{models}/save[/{model_id}]: create, update by
// id, or update by name ("force" true). A "user_id" in the body moves an
// existing row only when the caller is an administrator.
HandlerResult save_users_model(const web::Request& req, web::users::models::SaveUsersModelRequestPayload body,
                               const state::AppState& state, const web::auth::User& caller);

// With "current" true and a "mode", replaces "setup" and "sandbox_data" of
// the body by the live ones of the lab ("lab") or of the path user ("sim").
orv_util::Status<error::Error> update_payload_from_state(std::string_view user_id,
                                                         web::users::models::SaveUsersModelRequestPayload& body,
                                                         const state::AppState& state);

}  // namespace orv_app_lib::response
