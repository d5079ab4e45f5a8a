#pragma once
// Access rules of the routes outside /api/auth: a signed-in account that
// still exists and is not locked, the user a request names, the
// administrator role and the permission flags.

#include <cstdint>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/router.hpp"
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

// Runs `h` only for a caller; the refusal comes before any body is read.
orv_app_lib::web::Handler guarded(orv_app_lib::web::Handler h);

// The caller found by `guarded` for the running request.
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

}  // namespace orv_app::api::access
