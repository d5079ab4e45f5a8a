#include "orv_app_lib/web/auth.hpp"

namespace orv_app_lib::web::auth {

orv_util::Result<ResetPasswordRequest, std::string> ResetPasswordRequest::from_query(const QueryPairs& q) {
  bool repeated = false;
  auto v = query_value(q, "username", &repeated);
  if (repeated) return orv_util::err(std::string("duplicate field `username`"));
  if (!v) return orv_util::err(std::string("missing field `username`"));
  return ResetPasswordRequest{*v};
}

User User::from(const orv_entity::user::Model& row) {
  return User{row.id, row.username.value_or(""), row.role && *row.role == 2, false};
}

}  // namespace orv_app_lib::web::auth
