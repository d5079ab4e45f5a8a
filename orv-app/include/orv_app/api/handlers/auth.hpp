#pragma once
// Login, logout, registration and password reset.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/handler.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/rate_limit.hpp"

namespace orv_app::api::handlers::auth {

namespace web = orv_app_lib::web;

// Pending password-reset requests of signed-out users: per account the
// nonce of the one session that asked first; a second asking session drops
// it. Held in memory only.
class ResetBindings {
 public:
  // Binds `nonce` to the account unless a request is already pending.
  bool bind(std::int32_t account, const std::string& nonce);
  // The nonce pending for the account.
  std::optional<std::string> pending(std::int32_t account) const;
  // Ends the account's pending request (its password was changed).
  void release(std::int32_t account);
  // Ends the account's pending request if `nonce` still holds it.
  bool drop(std::int32_t account, const std::string& nonce);
  // Whether the audit events of a signed-out ask are recorded: at most 10 a
  // minute per user name and 60 a minute per client address. Asks left out
  // are counted per address and said in one warning a minute.
  bool may_record_ask(std::string_view username, std::string_view address);

 private:
  mutable std::mutex mu_;
  std::map<std::int32_t, std::string> pending_;
  orv_util::RateLimit asks_per_address_{60, std::chrono::minutes(1)};
  orv_util::RateLimit asks_per_name_{10, std::chrono::minutes(1)};
  orv_util::RateLimit left_out_per_address_{0, std::chrono::minutes(1)};
};

// The routes that compute passwords take the asynchronous form: the
// computation runs on the server's pool, never on the HTTP worker.
web::Later login(web::Request& req, web::Json<web::auth::LoginRequestPayload> body);
web::HandlerResult logout(web::Request& req);
// Ends the request's sign-in at once in memory (the ledger, then the
// session's entries); its "logout" record goes through the audit queue,
// stored as an acknowledged request's events are, however the database
// fares. A session without a readable "uid" is logged (limited per client
// address).
void end_sign_in(web::Request& req);
web::HandlerResult access_registration(web::Request& req, web::Json<web::auth::RegistrationAccessRequestPayload> body);
web::Later register_user(web::Request& req, web::Json<web::auth::ResetPasswordPayload> body);
web::HandlerResult reset_user_password_request(web::Request& req, web::Query<web::auth::ResetPasswordRequest> q,
                                               ResetBindings& bindings);
web::Later reset_user_password(web::Request& req, web::Json<web::auth::ResetPasswordPayload> body,
                               ResetBindings& bindings);
// Administrators only (checked by the caller's route).
web::Later reset_admin_password(web::Request& req, ResetBindings& bindings);

}  // namespace orv_app::api::handlers::auth
