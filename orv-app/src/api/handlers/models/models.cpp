/*
 * Answers requests for setups, recipes and layouts, either as a page of the public ones or as a
 * single one by number. The kind comes from the request through um::get_model, and a switch on it
 * picks the call that fetches the data. Pages pass through public_page, which turns the result
 * into a JSON reply or an error. Single models are answered by the orv_app_lib::response
 * functions, which are given the current user as viewer.
 */
#include "orv_app/api/handlers/models.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "orv_app/api/access.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/response/models.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/users.hpp"

namespace orv_app::api::handlers::models {

namespace dbl = orv_app_lib::db;
namespace um = web::users::models;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using web::request::render::json;

namespace {

// P is named by the caller and Row is deduced from the page, so P's list must accept that page's
// rows. A failed fetch becomes a generic error carrying the database error's text.
template <class P, class Row>
web::HandlerResult public_page(web::Request& req, dbl::OpResult<dbl::Page<Row>> page, const char* message) {
  if (!page) return orv_util::err(Error::generic(page.error().display()));
  P p;
  p.list = std::move(page->rows);
  p.pagination = web::pagination::PaginationResponsePayload::from_params(page->info);
  return json(req, web::success_data(std::move(p), message), 200);
}

// A signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is stripped here. "+-5" is
  // refused below, since it would otherwise pass as -5.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used: "12a" stops at the "a" and "2147483648" overflows, and both give
  // no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

web::HandlerResult get_public_models(web::Request& req, web::Query<dbl::PaginationRequestQuery> q) {
  auto db = ORV_TRY(web::request::db::db(req));
  const auto kind = ORV_TRY(um::get_model(req));
  const std::optional<dbl::PaginationRequestQuery> query(*q);
  switch (kind) {
    case um::UserModel::Setups:
      return public_page<web::users::GetUserSetupsResponsePayload>(
          req, dbl::setup::get_public_setups_from_db(db, query), "successfully fetched public setups");
    case um::UserModel::Recipes:
      return public_page<web::users::GetUserRecipesResponsePayload>(
          req, dbl::recipe::get_public_recipes_from_db(db, query), "successfully fetched public recipes");
    case um::UserModel::Layouts:
      return public_page<web::users::GetUserLayoutsResponsePayload>(
          req, dbl::layout::get_public_layouts_from_db(db, query), "successfully fetched public layouts");
    default: return orv_app_lib::response::invalid_model_response(req);
  }
}

web::HandlerResult get_model(web::Request& req) {
  auto db = ORV_TRY(web::request::db::db(req));
  // A missing or unreadable id is not refused at once. The kind is looked up first, so an error
  // from that lookup wins over the 400 reply at the end.
  const auto id = parse_i32(req.match_info("model_id").value_or(""));
  const auto kind = ORV_TRY(um::get_model(req));
  const auto& viewer = access::current(req).user;
  if (id) {
    switch (kind) {
      case um::UserModel::Setups: return orv_app_lib::response::get_setup(req, db, *id, viewer);
      case um::UserModel::Recipes: return orv_app_lib::response::get_recipe(req, db, *id, viewer);
      case um::UserModel::Layouts: return orv_app_lib::response::get_layout(req, db, *id, viewer);
      default: break;
    }
  }
  // Code 5 with the text of code 7, as the browser expects.
  web::JSONResponse<> r;
  r.message = "invalid model";
  r.error = web::JSONResponseError<>{ResponseError::InvalidRequestContent, std::string("invalid model")};
  r.status = web::JSONResponseStatus::Error;
  return json(req, r, 400);
}

}  // namespace orv_app::api::handlers::models
