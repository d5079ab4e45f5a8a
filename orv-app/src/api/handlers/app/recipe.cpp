/*
 * Serves the recipe requests of a user: status, queueing a run, updating recipe file data and
 * uploading CSV input. Apart from the status reply, the handlers resolve the path's user and then
 * the application state, and ORV_TRY leaves the handler with the error as soon as a step fails.
 * Bodies that arrive as plain JSON are converted inside the handler, so a failed conversion gets
 * the 400 text built here. A run refused because one is active is an ordinary 200 reply with an
 * error member, while other failures are returned as errors.
 */
#include <fstream>
#include <iterator>

#include "common/system/settings/recipe.hpp"
#include "common/system/settings/recipe_json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/app.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "support.hpp"

namespace orv_app::api::handlers::app {

namespace render = web::request::render;
using orv_app_lib::error::ResponseError;
using orv_app_lib::error::to_error;

namespace {

// A CSV part is read whole; larger ones are refused first.
constexpr std::uint64_t kMaxCsvPart = 8ull * 1024 * 1024;

web::Response bad_body(std::string text) { return web::Rejection{400, "Json deserialize error: " + text}.response(); }

// A field without a file yields its text; a spilled one is read in binary mode, so line endings
// arrive unchanged. A file that cannot be opened becomes an io error.
orv_util::Result<std::string, Error> part_bytes(const web::multipart::Field& f) {
  if (!f.file) return f.text;
  std::ifstream in(f.file->path, std::ios::binary);
  if (!in) return orv_util::err(Error::io(std::make_error_code(std::errc::io_error)));
  // istreambuf_iterator takes raw characters; istream_iterator would skip the whitespace, and with
  // it the line breaks of a CSV.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

HandlerResult get_recipe_status(Request& req, web::Query<web::app::GetRecipeStatusQuery> q) {
  // The id comes from the query string here, not from the path, and must be present before it is
  // dereferenced for the message.
  if (!q->user_id) return orv_util::err(Error::generic("Missing user_id"));
  return render::json(
      req,
      web::success_data(web::app::GetRecipeStatusResponsePayload{}, "fetched recipe status for user: " + *q->user_id),
      200);
}

HandlerResult queue_recipe(Request& req, web::Json<common::json::Json> body) {
  const auto& doc = body.value;
  // Presence is tested on the raw document, since after conversion `force` is merely compared with
  // true. {"force": null} gets past this test, {} does not.
  if (!doc.is_object() || !doc.contains("force")) return bad_body("missing field `force`");
  auto payload = common::json::from_value<web::app::QueueRecipeRequestPayload>(doc);
  if (!payload) return bad_body(payload.error().message);

  const auto user = ORV_TRY(path_user(req));
  // Code sent with the request runs as the server's account.
  if (payload->code) ORV_TRY(access::require_permission(req, access::current(req), access::Permission::ModifyRecipes));
  auto state = ORV_TRY(state_of(req));
  auto uid = req.session.get("uid");
  if (!uid) return orv_util::err(Error(ResponseError::UserSessionNotFound));
  auto account = common::json::from_str<web::auth::User>(*uid);
  if (!account) return orv_util::err(Error::session_read(account.error().message));
  // A negative account id is passed on as no user at all; cast to unsigned, -1 would become
  // 18446744073709551615.
  const auto app_user = account->id >= 0 ? std::optional(UserId::user(static_cast<std::uint64_t>(account->id)))
                                         : std::optional<UserId>();
  // Only true (or 1) forces; any other value counts as not forcing. The slot
  // decides under its turn whether a run is active.
  using orv_app_lib::state::recipe::Replace;
  // A refusal here returns before queue_recipe is called, so the recipe state stays untouched.
  ORV_TRY(web::request::jobs::admit(req));
  const auto queue = web::request::jobs::queue_handle(req);
  // The events of what a refusal did not undo (a run found ended, a kill) are
  // stored as an acknowledged request's are.
  orv_app_lib::handlers::HandlerResponse kept;
  auto response = orv_app_lib::state::recipe::queue_recipe(
      *state, app_user, user, payload->code, payload->force == true ? Replace::Always : Replace::WhenIdle, &kept);
  // This comes before the response is looked at, because the refusals below return early and would
  // lose these events.
  if (queue && !kept.log_events.empty()) ORV_TRY(kept.queue_log_events(*queue));
  // The payload's number tells the outcomes apart: 1 when a run is active, 0 when the recipe was
  // queued.
  if (!response && response.error().code() == ResponseError::RecipeIsActive) {
    web::JSONResponse<web::app::QueueRecipeResponsePayload> r;
    r.data = web::app::QueueRecipeResponsePayload{1};
    r.message = "a recipe is active for user: " + user.to_string();
    r.error = web::JSONResponseError<>{ResponseError::RecipeIsActive, "recipe is active"};
    r.status = web::JSONResponseStatus::Error;
    return render::json(req, r, 200);
  }
  if (!response) return orv_util::err(std::move(response).error());
  if (queue) ORV_TRY(response->queue_log_events(*queue));
  return render::json(
      req, web::success_data(web::app::QueueRecipeResponsePayload{0}, "queued recipe for user: " + user.to_string()),
      200);
}

HandlerResult get_recipe_data(Request& req, web::Json<common::json::Json> body) {
  auto request = common::json::from_value<common::system::settings::recipe::RecipeFileData>(body.value);
  if (!request) return bad_body(request.error().message);
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  // The reply is built from what the settings return after the update, not from the request.
  auto data = state->settings()->update_user_recipe_file_data(user.to_string(), *request);
  if (!data) return orv_util::err(to_error(data.error()));
  return render::json(req,
                      web::success_data(web::RawJson{common::json::dump(common::json::to_value(*data))},
                                        "updated recipe data for user: " + user.to_string()),
                      200);
}

HandlerResult recipe_input(Request& req, web::Multipart form) {
  const auto user = ORV_TRY(path_user(req));
  auto state = ORV_TRY(state_of(req));
  // Parts are handed over one by one in form order. An error ends the request at that part, and
  // the parts before it have already been set.
  for (const auto& f : form.form.fields) {
    if (!f.filename || f.content_type != "text/csv") continue;
    // The size is checked before a spilled file is read into memory: 8388608 bytes pass, 8388609
    // are refused.
    if (f.size > kMaxCsvPart) return web::Rejection{400, "file part too large"}.response();
    // A part held in memory is parsed where it is; a spilled one is read once.
    std::string spilled;
    if (f.file) spilled = ORV_TRY(part_bytes(f));
    ORV_TRY(orv_app_lib::state::recipe::set_recipe_csv_input(*state, user, f.file ? spilled : f.text));
  }
  return render::json(req, web::success_message("uploaded user recipe input for: " + user.to_string()), 200);
}

}  // namespace orv_app::api::handlers::app
