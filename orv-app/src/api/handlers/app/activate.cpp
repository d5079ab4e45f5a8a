/*
 * Loads a stored setup or recipe into a user's slot or the shared lab slot. The two route handlers
 * differ in the row type they fetch and the kind they pass on; activate() validates the ids,
 * checks access and loads the row, then activate_model() does the work while holding the slot's
 * turn. Depending on mode, links and force, that ends in an error, a reply that changes nothing,
 * or an activation.
 */
#include "orv_app/api/handlers/activate.hpp"

#include <limits>
#include <string>

#include "orv_app/api/access.hpp"
#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"

namespace orv_app::api::handlers::app {

namespace dbl = orv_app_lib::db;
namespace st = orv_app_lib::state;
using common::types::mode::Mode;
using common::types::user::UserId;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using web::request::render::json;
using web::setup::ActivateModelRequestPayload;
using web::setup::ActivateModelResponsePayload;

namespace {

Error missing_user_id() { return Error::generic("Missing user_id"); }

// A stored row the user may load: its own or a public one.
template <class M>
bool usable(const M& row, std::int32_t user) {
  // An unset `public_` counts as private.
  return row.user_id == user || row.public_ == true;
}

template <class Fetch>
web::HandlerResult activate(web::Request& req, ActivateModelRequestPayload& body, st::ModelKind kind, Fetch fetch) {
  std::optional<std::int64_t> n;
  if (body.user_id) n = web::users::models::cast_to_i64(*body.user_id);
  // The range is checked before the narrowing cast: 2147483647 passes, 2147483648 is refused. A
  // missing model id gets the same answer as a bad user id.
  if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max() || !body.model_id)
    return orv_util::err(missing_user_id());
  const auto user = static_cast<std::int32_t>(*n);
  // Relies on the caller that the route's gate stored. The user id comes from the body here, so
  // the gate's check of the path does not cover it.
  ORV_TRY(access::check_user(access::current(req), UserId::user(static_cast<std::uint64_t>(user))));
  auto state = req.app_data<st::AppState>();
  if (!state) return orv_util::err(Error::generic("Missing AppState"));
  auto db = ORV_TRY(web::request::db::db(req));

  auto row = fetch(db, *body.model_id);
  // A failed read, an unknown id and another user's private row all get one answer, so the reply
  // does not reveal which ids exist.
  if (!row || !*row || !usable(**row, user)) return orv_util::err(missing_user_id());
  const orv_entity::ActivatableModel model(std::move(**row));
  return activate_model(req, *state, model, kind, body.device_links, body.mode, body.force, user);
}

}  // namespace

web::HandlerResult activate_setup(web::Request& req, web::Json<ActivateModelRequestPayload> body) {
  return activate(req, *body, st::ModelKind::Setup, [](const auto& db, std::int32_t id) {
    return dbl::get_document_by_id<orv_entity::setup::Model>(db, id);
  });
}

web::HandlerResult activate_recipe(web::Request& req, web::Json<ActivateModelRequestPayload> body) {
  return activate(req, *body, st::ModelKind::Recipe, [](const auto& db, std::int32_t id) {
    return dbl::get_document_by_id<orv_entity::recipe::Model>(db, id);
  });
}

// `user` must not be negative, as it is cast to unsigned for the slot's id; activate() ensures
// this for its own calls.
web::HandlerResult activate_model(const web::Request& req, const st::AppState& state,
                                  const orv_entity::ActivatableModel& model, st::ModelKind kind,
                                  const std::optional<web::setup::DeviceLinks>& links,
                                  std::optional<common::types::mode::Mode> mode, std::optional<bool> force,
                                  std::int32_t user) {
  if (auto e = st::setup_channel_error(model.setup())) return orv_util::err(Error::generic(std::move(*e)));
  if (!mode) {
    const common::error::Error invalid(common::types::mode::error::Error::InvalidMode);
    return orv_util::err(orv_app_lib::error::to_error(invalid));
  }
  const Mode m = *mode;
  const UserId target = m == Mode::Lab ? UserId::lab() : UserId::user(static_cast<std::uint64_t>(user));
  const std::string target_text = target.to_string();

  // The check, the kill and the activation are one step of the slot's turn;
  // a run that has just ended gets its end recorded first.
  orv_app_lib::handlers::HandlerResponse ended;
  // `ended` is declared first so that it outlives the turn that was given it.
  st::recipe::RunTurn turn(state, target, ended);
  if (auto queue = web::request::jobs::queue_handle(req)) ORV_TRY(ended.queue_log_events(*queue));
  auto& recipe = turn.recipe();
  ActivateModelResponsePayload data;
  data.model = model;
  data.mode = m;
  // Taken before any kill below, so even after a forced load the reply shows the recipe's status
  // as it was on arrival.
  data.recipe = recipe.to_recipe_status_data();
  const bool active = turn.busy();
  // The lab reply carries the device list, plus guessed links when the request brought none.
  if (m == Mode::Lab) {
    data.lab = state.get_device_list(UserId::lab());
    if (!links) data.device_links = st::guess_device_links(state, model);
  }

  // An absent `force` counts as no. The refusal is sent with HTTP 200 and an error status in the
  // body, together with the data gathered so far, so a client can ask its user and repeat the
  // request with force.
  if (active && force != true) {
    web::JSONResponse<ActivateModelResponsePayload> r;
    r.data = std::move(data);
    r.message = "a recipe is active for user: " + target_text;
    r.error = web::JSONResponseError<>{ResponseError::RecipeIsActive, std::string("recipe is active")};
    r.status = web::JSONResponseStatus::Error;
    return json(req, r, 200);
  }
  // Loading into the lab takes two requests: one without links returns the guesses and activates
  // nothing, even with force; a second one with the links goes on to activate.
  if (m == Mode::Lab && !links)
    return json(req, web::success_data(std::move(data), "no recipe is active for " + target_text + "..."), 200);

  // A forced recipe load stops the running recipe first; a setup load does not.
  if (active && kind == st::ModelKind::Recipe) (void)recipe.kill_recipe();
  // Stays empty only outside lab mode, when the request named no links.
  std::optional<st::DeviceIdLinks> mapping;
  if (links) mapping = links->into_mapping();
  st::activate_model(state, target, model, kind, std::move(mapping));
  const std::string what = kind == st::ModelKind::Recipe ? "recipe" : "setup";
  return json(req,
              web::success_data(std::move(data),
                                "activated " + what + " " + model.name().value_or("") + " for user: " + target_text),
              200);
}

}  // namespace orv_app::api::handlers::app
