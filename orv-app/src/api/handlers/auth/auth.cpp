/*
 * Serves sign-in, sign-out, registration and password resets. The work of login, register_user and
 * the two handlers that set a password is packed into a Deferred for the pool, which yields a
 * Finish that the worker calls to change the session and write the reply. Registration and reset
 * take two requests linked by a short-lived token: the first puts it in the session and the reply,
 * the second must send it back from the same session. ResetBindings ties a pending reset to the
 * session that asked for it and is shared between requests under its mutex.
 */
#include "orv_app/api/handlers/auth.hpp"

#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"

#include <chrono>

#include "orv_app_lib/db/auth.hpp"
#include "orv_app_lib/db/info.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/request/auth.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/password.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_util/log.hpp"
#include "orv_util/password.hpp"

ORV_LOG_TARGET("app::api::handlers::auth");

namespace orv_app::api::handlers::auth {

namespace dbl = orv_app_lib::db;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using web::request::auth::Token;
using web::request::render::json;

namespace {

// access_registration also sends 120 to the client as a literal, so the two values have to change
// together.
constexpr std::chrono::seconds kTokenLifetime{120};
// Reset and registration tokens sit under separate session keys, so one issued for a registration
// is not found when a reset looks for its own.
constexpr const char* kResetKey = "reset_password";
constexpr const char* kRegistrationKey = "registration";
// This session's pending reset request: {"user_id": <account>, "nonce": <text>}.
constexpr const char* kResetRequestKey = "reset_request";

// The callers send this with HTTP 200, so a client has to look at the status and error members to
// notice the refusal.
web::JSONResponse<> error_reply(ResponseError code, std::string text) {
  web::JSONResponse<> r;
  r.error = web::JSONResponseError<>{code, std::move(text)};
  r.status = web::JSONResponseStatus::Error;
  return r;
}

template <class D>
web::JSONResponse<D> data_reply(D data, std::string message) {
  return web::success_data(std::move(data), std::move(message));
}

// A token from the session: none when absent, an error when unreadable.
orv_util::Result<std::optional<Token>, Error> session_token(const web::Request& req, const char* key) {
  auto text = req.session.get(key);
  if (!text) return std::optional<Token>();
  auto t = Token::from_json(*text);
  if (!t) return orv_util::err(Error::session_read(t.error()));
  return std::optional<Token>(std::move(*t));
}

// An absent and an unreadable user both count as nobody signed in. end_sign_in reads the text
// itself because it logs the two cases differently.
std::optional<web::auth::User> session_user(const web::Request& req) {
  auto text = req.session.get("uid");
  if (!text) return std::nullopt;
  auto u = common::json::from_str<web::auth::User>(*text);
  if (!u) return std::nullopt;
  return std::move(*u);
}

struct ResetRequest {
  std::int32_t user_id = 0;
  std::string nonce;
};

// Unreadable content is treated like no request at all; such a session simply does not count as
// the holder of a reset.
std::optional<ResetRequest> session_reset_request(const web::Request& req) {
  auto text = req.session.get(kResetRequestKey);
  if (!text) return std::nullopt;
  auto doc = common::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("user_id");
  auto nonce = doc->find("nonce");
  // Both members are tested for presence and type before they are read, since get throws on a
  // value of the wrong type.
  if (id == doc->end() || !id->is_number_integer() || nonce == doc->end() || !nonce->is_string()) return std::nullopt;
  return ResetRequest{id->get<std::int32_t>(), nonce->get<std::string>()};
}

// The member names and types must match what session_reset_request looks for, or the session would
// lose its hold on the request.
void store_reset_request(web::Request& req, const ResetRequest& r) {
  common::json::Json doc = common::json::Json::object();
  doc["user_id"] = r.user_id;
  doc["nonce"] = r.nonce;
  req.session.insert(kResetRequestKey, doc.dump());
}

// `code` tells the client where the reset stands: 0 when a signed-in user gets a token, 1 when an
// administrator's grant is handed over or a reset is done, 2 when the request waits for an
// administrator.
web::HandlerResult reset_reply(web::Request& req, std::optional<std::string> token, std::optional<std::string> username,
                               uint16_t code, std::string message) {
  web::auth::ResetPasswordResponsePayload p{std::move(token), std::move(username), code};
  return json(req, data_reply(std::move(p), std::move(message)), 200);
}

}  // namespace

bool ResetBindings::bind(std::int32_t account, const std::string& nonce) {
  std::lock_guard lk(mu_);
  // emplace does not overwrite, so the first session keeps the account: after bind(7, "a")
  // succeeds, bind(7, "b") returns false and "a" stays.
  return pending_.emplace(account, nonce).second;
}

// Returns a copy, as the entry may change once the lock is released. Callers can therefore hold an
// outdated value, which is why bind and drop decide again under the lock.
std::optional<std::string> ResetBindings::pending(std::int32_t account) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(account);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

// Removes the binding whatever its nonce, for use once a reset has gone through. An account
// without a binding is left alone.
void ResetBindings::release(std::int32_t account) {
  std::lock_guard lk(mu_);
  pending_.erase(account);
}

// Removes the binding only while it still carries the nonce the caller saw, so one made by another
// request in the meantime survives.
bool ResetBindings::drop(std::int32_t account, const std::string& nonce) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(account);
  if (it == pending_.end() || it->second != nonce) return false;
  pending_.erase(it);
  return true;
}

bool ResetBindings::may_record_ask(std::string_view username, std::string_view address) {
  // The name is asked only when the address has passed, so asks from an address over its bound do
  // not count against the name.
  if (asks_per_address_.admit(address).pass && asks_per_name_.admit(username).pass) return true;
  // A counter only: nothing passes, the count is handed back once a minute.
  if (const auto n = left_out_per_address_.admit(address).left_out; n > 0)
    ORV_LOG->warn("Audit events of password reset asks from {} not recorded: {} in the last minute", address, n);
  return false;
}

namespace {

using Checked = dbl::OpResult<dbl::user::auth::LoginResult>;

// What the pool hands back: completes the reply on the worker. The callable
// may hold what cannot be copied.
template <class F>
web::Finish finish(F f) {
  // The returned lambda holds a shared_ptr, so it can be copied even when F cannot, and its copies
  // share one F. Callables such as those of failed and login_finish move from what they hold, so a
  // Finish is to be called once.
  auto held = std::make_shared<F>(std::move(f));
  return [held](web::Request& req) -> web::HandlerResult { return (*held)(req); };
}

// Lets a failure met on the pool reach the worker, where it is returned as a handler error would
// be.
web::Finish failed(Error e) {
  return finish(
      [e = std::move(e)](web::Request&) mutable -> web::HandlerResult { return orv_util::err(std::move(e)); });
}

// The login reply of a check; "uid" on success, "reset_password" when the
// password has expired.
web::HandlerResult login_reply(web::Request& req, std::string_view username, Checked checked) {
  if (checked) {
    auto& [account, settings, permissions] = *checked;
    const auto user = web::auth::User::from(account);
    // "uid" holds the whole user as JSON, not just a number; queue_recipe, session_user and
    // end_sign_in parse it back.
    req.session.insert("uid", common::json::to_string(user));
    web::auth::LoginResponsePayload p;
    p.login = true;
    p.user_id = std::to_string(account.id);
    p.username = user.username;
    p.is_admin = user.is_admin;
    // The record carries the two rows crosswise.
    p.permissions = orv_entity::to_json(settings);
    p.settings = orv_entity::to_json(permissions);
    return json(req,
                data_reply(std::move(p), "successful login for user: " + std::string(username) +
                                             ", user_id: " + std::to_string(account.id)),
                200);
  }
  // A disk that cannot be written is no wrong password: the error itself
  // (HTTP 500), and no attempt was counted.
  if (const auto* e = dbl::db_err(checked.error()); e && e->storage()) return orv_util::err(checked.error());
  const auto code = checked.error().code();
  if (code == ResponseError::PasswordExpired) {
    // "uid" is not set here, so the user is not signed in. The token goes both into the session
    // and into the reply, because reset_user_password compares the two.
    auto token = Token::make(kTokenLifetime, std::string(username));
    req.session.insert(kResetKey, token.to_json());
    web::JSONResponse<web::auth::LoginResponsePayload> r;
    r.data = web::auth::LoginResponsePayload{};
    r.data->username = std::string(username);
    r.data->token = token.token;
    r.message = "password reset required";
    r.error = web::JSONResponseError<>{ResponseError::PasswordExpired, "password expired"};
    r.status = web::JSONResponseStatus::Error;
    return json(req, r, 200);
  }
  web::JSONResponse<web::auth::LoginResponsePayload> r;
  r.data = web::auth::LoginResponsePayload{};
  r.message = "failed login for user: " + std::string(username);
  // These two codes are named to the client; another code, or none, is reported as Unknown with
  // "invalid login". `code` is dereferenced after one of the comparisons has matched, so it holds
  // a value.
  if (code == ResponseError::InvalidPassword || code == ResponseError::UserAccountLocked)
    r.error = web::JSONResponseError<>{*code, std::string(orv_app_lib::error::message(*code))};
  else
    r.error = web::JSONResponseError<>{ResponseError::Unknown, "invalid login"};
  r.status = web::JSONResponseStatus::Error;
  return json(req, r, 200);
}

// The check on the pool, the reply on the worker; `before` runs first on the
// worker (a registration's token leaves the session there).
web::Finish login_finish(const orv_entity::DatabaseConnection& db, std::string username, const std::string& password,
                         std::function<void(web::Request&)> before = nullptr) {
  // The check runs as soon as this is called, on the pool; the Finish just carries its result.
  // `before` runs on the worker whether or not the check succeeded.
  auto checked = dbl::user::auth::authenticate_full(db, username, password);
  return finish([checked = std::move(checked), username = std::move(username),
                 before = std::move(before)](web::Request& req) mutable {
    if (before) before(req);
    return login_reply(req, username, std::move(checked));
  });
}

// A token the server keeps as spent; without a ledger none is kept.
struct Spend {
  std::shared_ptr<orv_app_lib::server::session::Ledger> ledger;
  std::string token;
  orv_app_lib::server::session::Ledger::Expiry expires_at;

  // The first take of a token succeeds and later ones fail until give_back, which callers use when
  // the work did not go through so the client can try again.
  bool take() const { return !ledger || ledger->spend(token, expires_at); }
  void give_back() const {
    if (ledger) ledger->unspend(token);
  }
};

// Copies what the pool needs from the request and its token, so the deferred work does not reach
// back into either.
Spend spend_of(const web::Request& req, const Token& t) {
  return Spend{req.app_data<orv_app_lib::server::session::Ledger>(), t.token, t.expires_at};
}

}  // namespace

web::Later login(web::Request& req, web::Json<web::auth::LoginRequestPayload> body) {
  auto db = ORV_TRY(web::request::db::db(req));
  // The database handle is obtained beforehand, so its failure is answered at once. The closure
  // owns the name and password and does not capture the request, whose session is touched in the
  // Finish.
  return web::Deferred{[db = std::move(db), username = std::move(body->username),
                        password = std::move(body->password)] { return login_finish(db, username, password); }};
}

void end_sign_in(web::Request& req) {
  // Any client can send these: the lines are limited per client address.
  if (auto text = req.session.get("uid"); !text) {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, req.peer, "{}",
                               Error(ResponseError::UserSessionNotFound).debug());
  } else if (auto u = common::json::from_str<web::auth::User>(*text); !u) {
    orv_util::log::from_source(*ORV_LOG, spdlog::level::err, req.peer, "{}",
                               Error::session_read(u.error().message).debug());
  }
  // An absent or unreadable "uid" is logged, but the sign-out goes on. sign_out gets the request
  // while the session still has its contents, and clearing comes last.
  const auto queue = web::request::jobs::queue_handle(req);
  orv_app_lib::server::session::sign_out(req, queue ? *queue : nullptr);
  req.session.clear();
}

// The reply is the same whether or not somebody was signed in.
web::HandlerResult logout(web::Request& req) {
  end_sign_in(req);
  return json(req, data_reply(web::auth::LogoutResponsePayload{}, "logged out user"), 200);
}

web::HandlerResult access_registration(web::Request& req, web::Json<web::auth::RegistrationAccessRequestPayload> body) {
  auto db = ORV_TRY(web::request::db::db(req));
  if (!dbl::user::auth::is_valid_registration_code(db, body->code))
    return json(req, error_reply(ResponseError::InvalidRegistrationToken, "invalid registration access code"), 200);
  auto token = Token::make(kTokenLifetime, std::nullopt);
  // register_user later compares the token in its body with this one, so the registration must
  // come from the same session within the token's lifetime.
  req.session.insert(kRegistrationKey, token.to_json());
  web::auth::RegistrationAccessResponsePayload p{token.token, 120};
  return json(req, data_reply(std::move(p), "registration authorization granted"), 200);
}

web::Later register_user(web::Request& req, web::Json<web::auth::ResetPasswordPayload> body) {
  auto db = ORV_TRY(web::request::db::db(req));
  // The result is tested by hand instead of through ORV_TRY, so an unreadable token is refused
  // with the same error as an absent, expired, different or spent one. The order of the tests
  // matters: the token is dereferenced after its presence is known.
  auto token = session_token(req, kRegistrationKey);
  // A spent token is refused as one its registration removed.
  if (!token || !*token || (*token)->expired() || !(*token)->matches(body->token) ||
      orv_app_lib::server::session::token_spent(req, (*token)->token))
    return orv_util::err(Error(ResponseError::InvalidPassword));
  // The name and the password are checked before the token is spent, so a client refused here can
  // send the form again with the same token.
  if (!web::auth::is_acceptable_username(body->username))
    return json(req, error_reply(ResponseError::InvalidRequestContent, "invalid username"), 200);
  namespace pw = web::request::password;
  if (auto policy = pw::is_acceptable_password(body->password, body->password2); !policy)
    return json(req, error_reply(ResponseError::InvalidRequestContent, pw::to_error_string(policy.error())), 200);
  return web::Deferred{[db = std::move(db), spend = spend_of(req, **token), username = std::move(body->username),
                        password = std::move(body->password)]() -> web::Finish {
    // Parallel uses of one token: the first takes it.
    if (!spend.take()) return failed(Error(ResponseError::InvalidPassword));
    auto existing = dbl::user::get_user_by_name_from_db(db, username);
    // Two cases meet here: the lookup itself failed, or it found an account with this name.
    // Neither creates an account, so the token is given back before they are told apart.
    if (!existing || *existing) {
      spend.give_back();
      if (!existing) return failed(dbl::db_error(std::move(existing).error()));
      return failed(Error(ResponseError::UsernameAlreadyExists));
    }
    if (auto created = dbl::user::create_new_user(db, username, password); !created) {
      spend.give_back();
      return failed(std::move(created).error());
    }
    // With the account created, the token stays spent and also leaves the session. The new user is
    // then signed in through the same check as an ordinary login.
    return login_finish(db, username, password, [](web::Request& r) { r.session.remove(kRegistrationKey); });
  }};
}

// Ends in one of three ways for a known account: a signed-in caller gets a token at once, the
// session that holds a granted request gets one too, and otherwise the client is told that an
// administrator has been notified and receives no token.
web::HandlerResult reset_user_password_request(web::Request& req, web::Query<web::auth::ResetPasswordRequest> q,
                                               ResetBindings& bindings) {
  // A signed-in session resets its own account, while that account still
  // exists and is not locked.
  if (session_user(req)) {
    // A session whose caller is not accepted does not fail here; it goes on below like one that is
    // not signed in.
    if (auto caller = access::caller(req)) {
      auto token = Token::make(kTokenLifetime, caller->user.username);
      req.session.insert(kResetKey, token.to_json());
      return reset_reply(req, token.token, caller->user.username, 0, "reset password request granted");
    }
  }
  auto db = ORV_TRY(web::request::db::db(req));
  auto found = dbl::user::get_user_by_name_from_db(db, q->username);
  // A storage failure is reported as such; other lookup failures share the "invalid username"
  // reply with names that do not exist.
  if (!found && found.error().storage()) return orv_util::err(dbl::db_error(std::move(found).error()));
  if (!found || !*found) return json(req, error_reply(ResponseError::InvalidRequestContent, "invalid username"), 200);
  const auto& account = **found;

  const auto pending = bindings.pending(account.id);
  const auto mine = session_reset_request(req);
  // Account and nonce must both match. With "abc" pending for account 7, a session storing {7,
  // "abc"} is the holder, while {7, "xyz"} or a session without a stored request is not.
  const bool holder = pending && mine && mine->user_id == account.id && mine->nonce == *pending;
  // A grant is not enough by itself: it is handed over to the session that made the request and to
  // no other.
  if (holder && account.password_update_granted == true && account.locked != true) {
    auto token = Token::make(kTokenLifetime, account.username);
    req.session.insert(kResetKey, token.to_json());
    return reset_reply(req, token.token, q->username, 1, "an administrator has granted your password reset request");
  }

  // The ask changes the account either way; past its bounds its events are left out.
  ORV_TRY(web::request::jobs::admit(req));
  const auto queue = web::request::jobs::queue_handle(req);
  // A lambda, so the limits are consulted when an update is about to be written and not on the
  // paths that write none.
  auto audit = [&] {
    return bindings.may_record_ask(q->username, req.peer) ? dbl::user::info::Audit::Record
                                                          : dbl::user::info::Audit::LeaveOut;
  };
  dbl::user::info::UserInfo change;
  // If drop returns false, another request has changed the binding in between and nothing is
  // written. In both cases the reply equals that of an ordinary request.
  if (pending && !holder) {
    // Two sessions ask for one account: neither may receive the grant.
    if (bindings.drop(account.id, *pending)) {
      orv_util::log::from_source(*ORV_LOG, spdlog::level::warn, req.peer,
                                 "Password reset for {} asked by more than one session; request dropped",
                                 account.username.value_or(""));
      change.password_update_granted = false;
      ORV_TRY(dbl::user::info::update_user(db, change, account.id, queue, audit()));
    }
    return reset_reply(req, std::nullopt, std::nullopt, 2,
                       "an administrator has been notified of your password reset request");
  }
  // Reached by a holder that asks again before it is granted, and by a session asking when nothing
  // was pending. A holder keeps its binding and nonce.
  change.password_update_requested = true;
  if (!pending) {
    // A new request: this session holds it. A grant given before it does
    // not carry over (an administrator grants this request anew).
    ResetRequest mine_now{account.id, orv_util::password::random_string(30)};
    // When another session binds the account first, this one stores no nonce and so does not
    // become the holder, though the request is still recorded.
    if (bindings.bind(account.id, mine_now.nonce)) {
      store_reset_request(req, mine_now);
      if (account.password_update_granted == true) change.password_update_granted = false;
    }
  }
  ORV_TRY(dbl::user::info::update_user(db, change, account.id, queue, audit()));
  return reset_reply(req, std::nullopt, std::nullopt, 2,
                     "an administrator has been notified of your password reset request");
}

// The token must be in the session, unspent and unexpired, and must match both the token and the
// username of the body. Expiry is tested before the match, so a late client learns that its token
// ran out.
web::Later reset_user_password(web::Request& req, web::Json<web::auth::ResetPasswordPayload> body,
                               ResetBindings& bindings) {
  auto db = ORV_TRY(web::request::db::db(req));
  auto token = ORV_TRY(session_token(req, kResetKey));
  // A spent token is refused as one its reset removed.
  if (!token || orv_app_lib::server::session::token_spent(req, token->token))
    return orv_util::err(Error(ResponseError::UserSessionNotFound));
  if (token->expired()) return orv_util::err(Error(ResponseError::PasswordResetTokenExpired));
  if (!token->username || !token->matches(body->token) || *token->username != body->username)
    return orv_util::err(Error(ResponseError::InvalidAccountToken));
  ORV_TRY(web::request::jobs::admit(req));
  // `bindings` is captured by reference here and again in the Finish, so it has to outlive both.
  // The username is taken from the token, which was found equal to the one in the body.
  return web::Deferred{[db = std::move(db), spend = spend_of(req, *token),
                        queue = web::request::jobs::queue_handle(req), username = *token->username,
                        password = std::move(body->password), password2 = std::move(body->password2),
                        &bindings]() -> web::Finish {
    if (!spend.take()) return failed(Error(ResponseError::UserSessionNotFound));
    auto verdict = dbl::user::auth::is_valid_new_password(db, username, password, password2);
    // An error means the check could not be made; a value inside the verdict is the reason the
    // password was refused, and an empty verdict accepts it. Both failures give the token back, so
    // the user can try another password.
    if (!verdict || *verdict) {
      spend.give_back();
      if (!verdict) return failed(std::move(verdict).error());
      return finish([text = web::request::password::to_error_string(**verdict)](web::Request& r) {
        return json(r, error_reply(ResponseError::InvalidRequestContent, text), 200);
      });
    }
    auto row = dbl::user::info::update_user_password(db, username, password, queue);
    if (!row) {
      spend.give_back();
      return failed(std::move(row).error());
    }
    // These steps wait for the stored password: a failed update leaves the binding and the
    // session's token in place for another try. Releasing the binding lets a later request for
    // this account start afresh.
    return finish([id = row->id, &bindings](web::Request& r) {
      bindings.release(id);
      orv_app_lib::server::session::end_sign_ins(r, id);
      r.session.remove(kResetKey);
      return reset_reply(r, std::nullopt, std::nullopt, 1, "successfully reset password");
    });
  }};
}

web::Later reset_admin_password(web::Request& req, ResetBindings& bindings) {
  auto db = ORV_TRY(web::request::db::db(req));
  // Without the application's state only RESERVED_ACCOUNT_PASSWORD can serve.
  std::filesystem::path file;
  // The path is worked out here because the state is reached through the request, which the
  // deferred work does not have. It stays empty when there is no state.
  if (auto state = req.app_data<orv_app_lib::state::AppState>())
    file = state->settings()->local_root() / dbl::user::kReservedPasswordFile;
  ORV_TRY(web::request::jobs::admit(req));
  return web::Deferred{[db = std::move(db), file = std::move(file), queue = web::request::jobs::queue_handle(req),
                        &bindings]() -> web::Finish {
    auto row = dbl::user::info::reset_admin_password(db, file, queue);
    if (!row) return failed(std::move(row).error());
    // Closes as reset_user_password does, except that there is no token to remove from the
    // session.
    return finish([id = row->id, &bindings](web::Request& r) {
      bindings.release(id);
      orv_app_lib::server::session::end_sign_ins(r, id);
      return reset_reply(r, std::nullopt, std::nullopt, 1, "successfully reset admin password to default value");
    });
  }};
}

}  // namespace orv_app::api::handlers::auth
