/*
 * Turns login, password reset and registration input into typed requests, and a user row into a
 * User. The JSON payloads share read_json_body and differ only in the target type, while the query
 * form goes through query_value. Failures come back as error text in the Result.
 */
#include "orv_app_lib/web/auth.hpp"

#include "orv_app_lib/web/json_body.hpp"
#include "orv_util/utf8.hpp"

namespace orv_app_lib::web::auth {

orv_util::Result<ResetPasswordRequest, std::string> ResetPasswordRequest::from_query(const QueryPairs& q) {
  bool repeated = false;
  auto v = query_value(q, "username", &repeated);
  // Tested before the value is used, because query_value still returns the first match when the
  // key is repeated.
  if (repeated) return orv_util::err(std::string("duplicate field `username`"));
  if (!v) return orv_util::err(std::string("missing field `username`"));
  return ResetPasswordRequest{*v};
}

bool is_acceptable_username(std::string_view name) {
  constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
  if (name.empty() || orv_util::utf8::has_control(name)) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  // The no-break space takes two bytes in UTF-8, so the front() and back() tests above cannot
  // catch it. Spaces inside the name are accepted.
  return !name.starts_with(kNoBreakSpace) && !name.ends_with(kNoBreakSpace);
}

User User::from(const orv_entity::user::Model& row) {
  // A null role gives false, just like any role other than 2.
  return User{row.id, row.username.value_or(""), row.role && *row.role == 2, false};
}

}  // namespace orv_app_lib::web::auth

namespace orv_app_lib::web::auth {

orv_util::Result<LoginRequestPayload, std::string> LoginRequestPayload::from_json(std::string_view text) {
  return web::read_json_body<LoginRequestPayload>(text);
}
orv_util::Result<ResetPasswordPayload, std::string> ResetPasswordPayload::from_json(std::string_view text) {
  return web::read_json_body<ResetPasswordPayload>(text);
}
orv_util::Result<RegistrationAccessRequestPayload, std::string> RegistrationAccessRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<RegistrationAccessRequestPayload>(text);
}

}  // namespace orv_app_lib::web::auth
