/*
 * Turns batch requests for a user's stored records into deletes or download links.
 * batch_modify_users_models parses the body and path, checks the permissions that the method and
 * kind call for, then deletes at once or hands over to prepare_download. A download request packs
 * nothing: it stores the query in the shared download registry and answers with a link carrying
 * the same query as text. download_users_models rebuilds such a query from its URL and passes it,
 * with the registry, to the library.
 */
#include "orv_app/api/handlers/batch.hpp"

#include <algorithm>
#include <limits>

#include "../../url.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"
#include "orv_app_lib/db/documents_batch.hpp"
#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/system.hpp"
#include "orv_app_lib/response/recipe_logs.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"

namespace orv_app::api::handlers::batch {

namespace models = web::users::models;
namespace render = web::request::render;
namespace dbl = orv_app_lib::db;
using models::UserModel;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using Payload = models::BatchModifyUsersModelsRequestPayload;
using Reply = models::BatchModifyUsersModelsResponsePayload;

namespace {

// Answers 400 whatever the code, so a client tells a database error from a missing record by the
// error code in the body, not by the status.
web::HandlerResult failure(const web::Request& req, std::string message, ResponseError code, std::string detail) {
  web::JSONResponse<> r;
  r.message = std::move(message);
  r.error = web::JSONResponseError<>{code, std::move(detail)};
  r.status = web::JSONResponseStatus::Error;
  return render::json(req, r, 400);
}

// Sets the flag itself, so callers fill in only the count and the ids or paths.
web::HandlerResult deleted(const web::Request& req, std::string message, Reply reply) {
  reply.deleted = true;
  return render::json(req, web::success_data(std::move(reply), std::move(message)), 200);
}

// One query object yields both the link text and the registry entry, so the two describe the same
// selection.
web::HandlerResult prepare_download(web::Request& req, const Payload& body, const common::types::user::UserId& user,
                                    UserModel kind, orv_app_lib::state::app::DownloadRegistry& downloads) {
  auto query = models::DownloadUsersModelsRequestQuery::make(body.ids, body.paths);
  const std::string q = query.to_query();
  auto link = ORV_TRY(absolute_url(req, download_users_models_path(user.to_string(), models::path_text(kind)), &q));
  // Saved only once the link exists: without a usable host ORV_TRY has already returned, and the
  // registry gains no entry whose link was never sent.
  downloads.save_download_data(kind, query);
  Reply reply;
  reply.link = std::move(link);
  reply.ids = body.ids;
  reply.paths = body.paths;
  return render::json(req, web::success_data(std::move(reply), "successfully generated download link"), 200);
}

// Recipe logs are deleted by path, the other kinds by row id. A body that lacks the list its kind
// needs is refused, while an empty list counts as present and is passed on.
web::HandlerResult delete_records(web::Request& req, const orv_entity::DatabaseConnection& db, const Payload& body,
                                  const common::types::user::UserId& user, UserModel kind) {
  // The delete calls take a signed 32-bit owner. 2147483647 still fits; 2147483648 would become
  // -2147483648 in the cast below and name another owner, so it is refused first.
  if (user.is_lab() || user.number() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return orv_util::err(Error(ResponseError::InvalidRequestContent));
  const auto owner = static_cast<std::int32_t>(user.number());
  if (kind == UserModel::RecipeLogs) {
    if (!body.paths) return models::handle_bad_request(req, ResponseError::InvalidModel);
    auto state = req.app_data<orv_app_lib::state::AppState>();
    if (!state) return orv_util::err(Error::generic("application state not registered"));
    // The error code decides the form of the reply: InvalidRequestContent is passed up unchanged,
    // any other failure is reported as RecordNotFound with the debug text.
    auto removed = orv_app_lib::response::recipe_logs::delete_user_recipe_logs(*body.paths, user, *state->settings());
    if (!removed && removed.error().code() == ResponseError::InvalidRequestContent)
      return orv_util::err(std::move(removed).error());  // outside the folder, or through a link
    if (!removed)
      return failure(req, "error deleting user recipe logs", ResponseError::RecordNotFound, removed.error().debug());
    Reply reply;
    // The count has to be read before the next line moves the list away. The reply names the paths
    // the delete returned, not the ones requested.
    reply.deleted_count = removed->size();
    reply.paths = std::move(*removed);
    return deleted(req, "successfully deleted user recipe logs", std::move(reply));
  }
  if (!body.ids) return models::handle_bad_request(req, ResponseError::InvalidModel);
  // A placeholder error, because the result must exist before the switch assigns it. Each case
  // that breaks out has replaced it, and the default returns.
  orv_entity::DbResult<std::int64_t> n = orv_util::err(orv_entity::DbErr::custom("not served"));
  std::string what;
  switch (kind) {
    case UserModel::Setups:
      n = dbl::setup::delete_user_setups(db, owner, *body.ids);
      what = "setups";
      break;
    case UserModel::Recipes:
      n = dbl::recipe::delete_user_recipes(db, owner, *body.ids);
      what = "recipes";
      break;
    case UserModel::Layouts:
      n = dbl::layout::delete_user_layouts(db, owner, *body.ids);
      what = "layouts";
      break;
    default: return models::handle_bad_request(req, ResponseError::InvalidModel);
  }
  if (!n) return failure(req, "error deleting user " + what, ResponseError::DatabaseError, n.error().message());
  Reply reply;
  // The count comes from the database call while the ids echo the request, so the list can be
  // longer than the count.
  reply.deleted_count = static_cast<std::uint64_t>(*n);
  reply.ids = body.ids;
  return deleted(req, "successfully deleted user " + what, std::move(reply));
}

}  // namespace

// The checks run from cheap to specific: body, path, method, then permissions. All of them come
// before the first delete or registry entry, so a refused request changes neither.
web::HandlerResult batch_modify_users_models(web::Request& req, web::Json<common::json::Json> doc,
                                             orv_app_lib::state::app::DownloadRegistry& downloads) {
  // The body arrives as plain JSON and is converted here, which lets a mismatch be answered with
  // the rejection text below.
  auto body = common::json::from_value<Payload>(doc.value);
  if (!body) return web::Rejection{400, "Json deserialize error: " + body.error().message}.response();
  // Ids are unsigned 32-bit numbers.
  if (body->ids && std::any_of(body->ids->begin(), body->ids->end(), [](std::int32_t id) { return id < 0; }))
    return web::Rejection{400, "Json deserialize error: invalid value for `ids`"}.response();
  auto path = models::get_user_id_and_model(req);
  if (!path) return models::handle_bad_request(req, path.error().code());
  const auto [user, kind] = *path;
  const auto& caller = access::current(req);
  // An absent method is answered without an error code, an unknown one further down with
  // InvalidModel.
  if (!body->method) return models::handle_bad_request(req, std::nullopt);
  auto db = ORV_TRY(web::request::db::db(req));
  const auto method = models::model_method_from_str(*body->method);
  if (!method) return models::handle_bad_request(req, ResponseError::InvalidModel);
  // Audit events are deleted by an administrator only.
  if (*method == models::ModelMethod::Delete && kind == UserModel::LogEvents) ORV_TRY(access::require_admin(caller));

  const bool recipes = kind == UserModel::Recipes, logs = kind == UserModel::RecipeLogs;
  // Each permission belongs to one pair of method and kind: a caller allowed to download recipe
  // logs still needs DeleteRecipeLogs to delete them.
  if (*method == models::ModelMethod::Delete && recipes)
    ORV_TRY(access::require_permission(req, caller, access::Permission::ModifyRecipes));
  if (*method == models::ModelMethod::Delete && logs)
    ORV_TRY(access::require_permission(req, caller, access::Permission::DeleteRecipeLogs));
  if (*method == models::ModelMethod::Download && logs)
    ORV_TRY(access::require_permission(req, caller, access::Permission::DownloadRecipeLogs));

  // Log events are deleted by id alone, without the user from the path, so they are handled here
  // and not in delete_records.
  if (*method == models::ModelMethod::Delete && kind == UserModel::LogEvents && body->ids) {
    // Admission comes before the delete, so a refusal leaves the rows in place.
    ORV_TRY(web::request::jobs::admit(req));
    auto n = dbl::system::delete_log_events(*body->ids, db);
    if (!n) return failure(req, "error deleting system log events", ResponseError::RecordNotFound, n.error().message());
    // The event carries the caller's id, not that of the user in the path, and puts the number of
    // deleted rows in its text.
    dbl::log_event::user::UserLogEvent purged{caller.user.id, dbl::log_event::user::UserLogEventType::PurgedSystemLogs,
                                              "deleted " + std::to_string(*n) + " system log events"};
    if (auto queue = web::request::jobs::queue_handle(req))
      ORV_TRY(orv_app_lib::handlers::HandlerResponse(std::move(purged)).queue_log_events(*queue));
    Reply reply;
    reply.deleted_count = static_cast<std::uint64_t>(*n);
    reply.ids = body->ids;
    return deleted(req, "successfully deleted system log events", std::move(reply));
  }
  if (*method == models::ModelMethod::Download) {
    switch (kind) {
      case UserModel::Setups:
      case UserModel::Recipes:
      case UserModel::Layouts:
      case UserModel::RecipeLogs:
      case UserModel::LogEvents: return prepare_download(req, *body, user, kind, downloads);
      default: return models::handle_bad_request(req, ResponseError::InvalidModel);
    }
  }
  // Log events arrive here only if the branches above did not take them, as with a delete that has
  // no ids.
  if (kind == UserModel::LogEvents) return models::handle_bad_request(req, ResponseError::InvalidModel);
  switch (kind) {
    case UserModel::Setups:
    case UserModel::Recipes:
    case UserModel::Layouts:
    case UserModel::RecipeLogs: return delete_records(req, db, *body, user, kind);
    default: return models::handle_bad_request(req, ResponseError::InvalidModel);
  }
}

// The query string is decoded before it is read into the typed query, the reverse of to_query in
// prepare_download.
web::HandlerResult download_users_models(web::Request& req, orv_app_lib::state::app::DownloadRegistry& downloads) {
  auto path = models::get_user_id_and_model(req);
  if (!path) return orv_util::err(std::move(path).error());
  const auto [user, kind] = *path;
  const auto& caller = access::current(req);
  auto db = ORV_TRY(web::request::db::db(req));
  auto query = models::DownloadUsersModelsRequestQuery::from_query(web::decode_query(req.query));
  if (!query) return orv_util::err(Error::generic("invalid query string " + query.error()));
  auto state = req.app_data<orv_app_lib::state::AppState>();
  if (!state) return orv_util::err(Error::generic("application state not registered"));
  // The caller's id and administrator flag go along with the user from the path, since the two can
  // be different people.
  return orv_app_lib::state::app::download_models(*query, db, req, downloads, *state->settings(), kind, user,
                                                  {caller.user.id, caller.user.is_admin});
}

}  // namespace orv_app::api::handlers::batch
