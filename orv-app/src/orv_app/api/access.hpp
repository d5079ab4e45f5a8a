#pragma once
// Access rules of the routes outside /api/auth: a signed-in account that
// still exists and is not locked, the user a request names, the
// administrator role and the permission flags.

#include <cstdint>
#include <optional>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_entity/user.hpp"
#include "orv_util/result.hpp"

namespace orv_app::api::access {

using orv_app_lib::error::Error;

// The signed-in caller, rebuilt from the account as stored now.
struct Caller {
  orv_app_lib::web::auth::User user;
  orv_entity::user::Model account;
};

// The caller of this request, or 1 "unauthorized": no "uid" in the session,
// an unreadable entry, an account that is gone or locked.
orv_util::Result<Caller, Error> caller(const orv_app_lib::web::Request& req);

// The caller found by the route's gate for the running request.
const Caller& current(const orv_app_lib::web::Request& req);

// The lab, the caller's own user, or any user for an administrator.
orv_util::Status<Error> check_user(const Caller& c, const common::types::user::UserId& user);
orv_util::Status<Error> require_admin(const Caller& c);

enum class Permission : std::uint8_t {
  UpdateApplication,
  ModifyHubDatetime,
  DeleteRecipeLogs,
  DownloadRecipeLogs,
  ModifyRecipes,
  ModifyLibraries,
};
// The caller's flag from the stored permissions row (created from the role when missing).
orv_util::Status<Error> require_permission(const orv_app_lib::web::Request& req, const Caller& c, Permission p);

// What a route needs of its caller beyond what every route outside /api/auth
// needs (a caller, and a `{user_id}` path parameter that it may name):
// a permission flag or the administrator role, for every request or only
// when the `{models}` path parameter names `models`.
struct Rule {
  std::optional<Permission> permission;
  bool admin = false;
  std::optional<orv_app_lib::web::users::models::UserModel> models;
};

// The route's gate: the rules above, decided on the path and the session
// before the body is read; it hands the caller to the handler (`current`).
// Rules that depend on the body stay with the handlers.
orv_app_lib::web::Gate gate(Rule rule = {});

}  // namespace orv_app::api::access
