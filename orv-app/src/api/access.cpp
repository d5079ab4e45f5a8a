/*
 * Turns a request's session into a caller backed by the database and decides whether a route may
 * run for it. The session supplies just the user id; the row is read again for each gated request,
 * so a lock or a changed admin flag counts from the next request. gate() runs the checks in order
 * and leaves the caller in the request's data, where handlers pick it up through current().
 */
#include "orv_app/api/access.hpp"

#include <memory>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/web/request/db.hpp"

namespace orv_app::api::access {

namespace web = orv_app_lib::web;
using orv_app_lib::error::ResponseError;

namespace {
Error unauthorized() { return Error(ResponseError::Unauthorized); }

// A read that failed with the storage is the storage's error (HTTP 500),
// never a refused session; any other failed read refuses.
Error refusal(orv_entity::DbErr e) {
  if (e.storage()) return orv_app_lib::db::db_error(std::move(e));
  return unauthorized();
}
}  // namespace

orv_util::Result<Caller, Error> caller(const web::Request& req) {
  auto text = req.session.get("uid");
  if (!text) return orv_util::err(unauthorized());
  auto user = common::json::from_str<web::auth::User>(*text);
  if (!user) return orv_util::err(unauthorized());
  auto db = web::request::db::db(req);
  if (!db) return orv_util::err(std::move(db).error());
  auto row = orv_app_lib::db::user::get_user_by_id_from_db(*db, user->id);
  if (!row) return orv_util::err(refusal(std::move(row).error()));
  // A missing row and a locked account are refused alike; an unset `locked` counts as not locked.
  if (!*row || (*row)->locked == true) return orv_util::err(unauthorized());
  // Braced initializers run left to right, so User::from reads the row before it is moved away.
  Caller c{web::auth::User::from(**row), std::move(**row)};
  return c;
}

const Caller& current(const web::Request& req) {
  static const Caller nobody{};
  auto c = req.app_data<Caller>();
  return c ? *c : nobody;
}

orv_util::Status<Error> check_user(const Caller& c, const common::types::user::UserId& user) {
  if (user.is_lab() || c.user.is_admin) return orv_util::Ok{};
  // The sign is tested before the cast, since an id of -1 would otherwise turn into
  // 18446744073709551615.
  if (c.user.id >= 0 && user.number() == static_cast<uint64_t>(c.user.id)) return orv_util::Ok{};
  return orv_util::err(unauthorized());
}

orv_util::Status<Error> require_admin(const Caller& c) {
  if (c.user.is_admin) return orv_util::Ok{};
  return orv_util::err(unauthorized());
}

// Being an administrator is not considered here: the stored flag decides for every caller.
orv_util::Status<Error> require_permission(const web::Request& req, const Caller& c, Permission p) {
  auto db = web::request::db::db(req);
  if (!db) return orv_util::err(std::move(db).error());
  auto row = orv_app_lib::db::user::permissions::get_or_create_user_permissions(*db, c.user.id);
  if (!row) return orv_util::err(refusal(std::move(row).error()));
  // Stays empty if no case matches, and an empty or null flag is refused below.
  std::optional<bool> flag;
  switch (p) {
    case Permission::UpdateApplication: flag = row->can_update_application; break;
    case Permission::ModifyHubDatetime: flag = row->can_modify_hub_datetime; break;
    case Permission::DeleteRecipeLogs: flag = row->can_delete_recipe_logs; break;
    case Permission::DownloadRecipeLogs: flag = row->can_download_recipe_logs; break;
    case Permission::ModifyRecipes: flag = row->can_modify_recipes; break;
    case Permission::ModifyLibraries: flag = row->can_modify_libraries; break;
  }
  if (flag == true) return orv_util::Ok{};
  return orv_util::err(unauthorized());
}

web::Gate gate(Rule rule) {
  return [rule](const web::Request& req, web::AppData& found) -> orv_util::Status<Error> {
    auto c = caller(req);
    if (!c) return orv_util::err(std::move(c).error());
    // A malformed user id is left to the handler, which answers it.
    if (auto text = req.match_info("user_id"))
      if (auto user = common::types::user::UserId::parse(*text)) ORV_TRY(check_user(*c, *user));
    // A rule with `models` set narrows the admin and permission checks to requests of that kind;
    // the sign-in and user id checks above hold for all kinds.
    bool applies = true;
    if (rule.models) {
      auto kind = web::users::models::get_model(req);
      applies = kind && *kind == *rule.models;
    }
    if (applies && rule.admin) ORV_TRY(require_admin(*c));
    if (applies && rule.permission) ORV_TRY(require_permission(req, *c, *rule.permission));
    // Comes last because it moves the caller out, and so that a refused request leaves none
    // behind.
    found.insert(std::make_shared<Caller>(std::move(*c)));
    return orv_util::Ok{};
  };
}

}  // namespace orv_app::api::access
