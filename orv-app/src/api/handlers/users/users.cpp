/*
 * Lists users and updates one user's info, permissions or settings. update_users_models resolves
 * the path and narrows the user number to the database's id type, then passes the raw JSON body to
 * the update function for that kind. Each of these reads the body into its own payload type before
 * it changes a row, so a body of the wrong shape leaves the data as it was.
 */
#include "orv_app/api/handlers/users.hpp"

#include <limits>

#include "orv_app/api/access.hpp"
#include "orv_app_lib/db/info.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/users.hpp"

namespace orv_app::api::handlers::users {

namespace dbl = orv_app_lib::db;
namespace web_models = web::users::models;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using web::request::render::json;

namespace {

// Turns a conversion failure into a JSON error that callers can pass up with ORV_TRY.
template <class T>
orv_util::Result<T, Error> read_body(const common::json::Json& doc) {
  auto v = common::json::from_value<T>(doc);
  if (!v) return orv_util::err(Error::json(std::move(v).error().message));
  return std::move(*v);
}

// A change that only an administrator may make: one of these slots holds a
// value once the body is read (a null counts as absent).
bool needs_admin(const web::users::user_info::UserInfo& info) {
  // Presence counts, not the value: {"locked": false} needs an administrator just as true does.
  return info.locked || info.role || info.password_update_granted || info.failed_login_count;
}

web::HandlerResult update_info(web::Request& req, const orv_entity::DatabaseConnection& db,
                               const common::json::Json& doc, std::int32_t id) {
  if (!req.session.get("uid")) return orv_util::err(Error(ResponseError::UserSessionNotFound));
  auto payload = ORV_TRY(read_body<web::users::user_info::SetUserInfoRequestPayload>(doc));
  // Has to follow the reading of the body, since the slots that are filled decide whether an
  // administrator is required. Other changes go on without this check.
  if (needs_admin(payload.info)) ORV_TRY(access::require_admin(access::current(req)));
  ORV_TRY(web::request::jobs::admit(req));
  auto row = ORV_TRY(dbl::user::info::update_user(db, payload.info, id, web::request::jobs::queue_handle(req)));
  // The row is reduced to its small form, and only that goes into the reply.
  web::users::GetUserInfoResponsePayload p{orv_entity::user::ModelSmall::from(std::move(row))};
  return json(req, web::success_data(std::move(p), "successfully updated user"), 200);
}

web::HandlerResult update_permissions(web::Request& req, const orv_entity::DatabaseConnection& db,
                                      const common::json::Json& doc, std::int32_t id) {
  auto payload = ORV_TRY(read_body<web::users::user_permissions::SetUserPermissionsRequestPayload>(doc));
  const auto& f = payload.permissions;
  // Filled by position, so this order must match the fields of PermissionsChange. Two swapped
  // flags of the same type would still compile and change the wrong permission.
  dbl::user::permissions::PermissionsChange change{f.can_update_application, f.can_modify_hub_datetime,
                                                   f.can_delete_recipe_logs, f.can_download_recipe_logs,
                                                   f.can_modify_recipes,     f.can_modify_libraries};
  auto row = dbl::user::permissions::update_user_permissions(db, id, change);
  if (!row) return orv_util::err(dbl::db_error(std::move(row).error()));
  return json(req,
              web::success_data(web::data_row::UserPermissionsData::from(std::move(*row)),
                                "successfully updated user permissions"),
              200);
}

web::HandlerResult update_settings(web::Request& req, const orv_entity::DatabaseConnection& db,
                                   const common::json::Json& doc, std::int32_t id) {
  // The body is read only to refuse one that does not fit; its value is discarded and the update
  // below gets just the id.
  ORV_TRY(read_body<web::users::user_settings::SetUserSettingsRequestPayload>(doc));
  auto row = dbl::user::settings::update_user_settings(db, id);
  if (!row) return orv_util::err(dbl::db_error(std::move(row).error()));
  return json(req, web::success_data(web::data_row::UserSettingsData{}, "successfully updated user settings"), 200);
}

}  // namespace

web::HandlerResult get_users(web::Request& req, web::Query<dbl::PaginationRequestQuery> q) {
  auto db = ORV_TRY(web::request::db::db(req));
  auto page = dbl::user::get_users(db, std::optional(*q));
  // The database's own error text is replaced by a fixed message, so it does not reach the client.
  if (!page) return orv_util::err(Error::generic("error fetching users"));
  web::users::GetUsersResponsePayload p;
  p.list = std::move(page->rows);
  p.pagination = web::pagination::PaginationResponsePayload::from_params(page->info);
  return json(req, web::success_data(std::move(p), "successfully fetched users"), 200);
}

web::HandlerResult update_users_models(web::Request& req, web::Json<common::json::Json> body) {
  auto path = web_models::get_user_id_and_model(req);
  if (!path) return web_models::handle_bad_request(req, path.error().code());
  const auto [user, kind] = *path;
  auto db = ORV_TRY(web::request::db::db(req));
  // Refuses other kinds before the user number is looked at, which also lets the switch below
  // treat its default as Settings.
  if (kind != web_models::UserModel::Info && kind != web_models::UserModel::Permissions &&
      kind != web_models::UserModel::Settings)
    return web_models::handle_bad_request(req, std::nullopt);
  // The same bound as the id type: 2147483647 passes, 2147483648 would turn negative in the cast
  // and is refused.
  if (user.is_lab() || user.number() > static_cast<uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return orv_util::err(Error(ResponseError::InvalidRequestContent));
  const auto id = static_cast<std::int32_t>(user.number());
  const auto& doc = body.value;
  switch (kind) {
    case web_models::UserModel::Info: return update_info(req, db, doc, id);
    case web_models::UserModel::Permissions: return update_permissions(req, db, doc, id);
    // Only Settings can get here. A new kind needs both a place in the check above and its own
    // case, or it would be handled as settings.
    default: return update_settings(req, db, doc, id);
  }
}

}  // namespace orv_app::api::handlers::users
