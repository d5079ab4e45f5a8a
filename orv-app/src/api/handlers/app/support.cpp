/*
 * Gets the application state and the path's user out of a request, turning what is absent or
 * malformed into an Error.
 */
#include "support.hpp"

#include "common/error/error.hpp"
#include "orv_app_lib/error_from.hpp"

namespace orv_app::api::handlers::app {

orv_util::Result<std::shared_ptr<AppState>, Error> state_of(const orv_app_lib::web::Request& req) {
  auto s = req.app_data<AppState>();
  if (!s) return orv_util::err(Error::generic("application state not registered"));
  return s;
}

Error user_id_error() {
  return orv_app_lib::error::to_error(common::error::Error(common::types::user::error::Error::InvalidUserId));
}

orv_util::Result<UserId, PathUser> read_path_user(const orv_app_lib::web::Request& req) {
  // The two failures stay distinct so that a handler can word its own reply for an absent id.
  auto text = req.match_info("user_id");
  if (!text) return orv_util::err(PathUser::Absent);
  auto id = UserId::parse(*text);
  if (!id) return orv_util::err(PathUser::Malformed);
  return *id;
}

// Collapses both failures into an Error that ORV_TRY can pass straight on.
orv_util::Result<UserId, Error> path_user(const orv_app_lib::web::Request& req) {
  auto u = read_path_user(req);
  if (!u) return orv_util::err(u.error() == PathUser::Absent ? Error::generic("Missing user_id") : user_id_error());
  return *u;
}

}  // namespace orv_app::api::handlers::app
