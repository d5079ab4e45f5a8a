#pragma once
// Records of the authentication routes and the signed-in user of the session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "orv_app_lib/web/codec.hpp"
#include "orv_entity/user_table.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::auth {

struct LoginRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<LoginRequestPayload, std::string> from_json(std::string_view text);
  std::string username;
  std::string password;
};

struct ResetPasswordRequest {
  std::string username;
  // "username" exactly once; other names ignored.
  static orv_util::Result<ResetPasswordRequest, std::string> from_query(const QueryPairs& q);
};

struct ResetPasswordPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<ResetPasswordPayload, std::string> from_json(std::string_view text);
  std::string username;
  std::string password;
  std::string password2;
  std::string token;
};

// A name a new account may take: not empty, no control character (U+0000 to
// U+001F, U+007F), and neither beginning nor ending with a space or a no-break
// space. Letter case is kept, so names differing only in case stay distinct.
bool is_acceptable_username(std::string_view name);

struct RegistrationAccessRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<RegistrationAccessRequestPayload, std::string> from_json(std::string_view text);
  std::string code;
};

struct LoginResponsePayload {
  bool login = false;
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  bool is_admin = false;
  std::optional<std::string> token;
  // The keys carry the rows crosswise: "permissions" holds the user-settings
  // row and "settings" the permission row (JSON forms of the table models).
  std::optional<common::json::Json> permissions;
  std::optional<common::json::Json> settings;
};

struct LogoutResponsePayload {
  bool logout = true;
};

struct ResetPasswordResponsePayload {
  std::optional<std::string> token;
  std::optional<std::string> username;
  uint16_t code = 0;
};

struct RegistrationAccessResponsePayload {
  std::string token;
  uint64_t expiration_seconds = 120;
};

// The signed-in account kept in the session under "uid".
struct User {
  int32_t id = 0;
  std::string username;
  bool is_admin = false;
  bool is_anonymous = false;
  static User from(const orv_entity::user::Model& row);
};

}  // namespace orv_app_lib::web::auth

namespace common::json {
template <>
struct Record<orv_app_lib::web::auth::LoginRequestPayload> {
  using P = orv_app_lib::web::auth::LoginRequestPayload;
  static constexpr std::string_view name = "LoginRequestPayload";
  static constexpr auto fields = std::make_tuple(field("username", &P::username), field("password", &P::password));
};
template <>
struct Record<orv_app_lib::web::auth::ResetPasswordPayload> {
  using P = orv_app_lib::web::auth::ResetPasswordPayload;
  static constexpr std::string_view name = "ResetPasswordPayload";
  static constexpr auto fields = std::make_tuple(field("username", &P::username), field("password", &P::password),
                                                 field("password2", &P::password2), field("token", &P::token));
};
template <>
struct Record<orv_app_lib::web::auth::RegistrationAccessRequestPayload> {
  using P = orv_app_lib::web::auth::RegistrationAccessRequestPayload;
  static constexpr std::string_view name = "RegistrationAccessRequestPayload";
  static constexpr auto fields = std::make_tuple(field("code", &P::code));
};
template <>
struct Record<orv_app_lib::web::auth::LoginResponsePayload> {
  using P = orv_app_lib::web::auth::LoginResponsePayload;
  static constexpr std::string_view name = "LoginResponsePayload";
  static constexpr auto fields = std::make_tuple(field("login", &P::login), field("user_id", &P::user_id),
                                                 field("username", &P::username), field("is_admin", &P::is_admin),
                                                 field("token", &P::token), field("permissions", &P::permissions),
                                                 field("settings", &P::settings));
};
template <>
struct Record<orv_app_lib::web::auth::LogoutResponsePayload> {
  using P = orv_app_lib::web::auth::LogoutResponsePayload;
  static constexpr std::string_view name = "LogoutResponsePayload";
  static constexpr auto fields = std::make_tuple(field("logout", &P::logout));
};
template <>
struct Record<orv_app_lib::web::auth::ResetPasswordResponsePayload> {
  using P = orv_app_lib::web::auth::ResetPasswordResponsePayload;
  static constexpr std::string_view name = "ResetPasswordResponsePayload";
  static constexpr auto fields = std::make_tuple(field("token", &P::token), field("username", &P::username),
                                                 field("code", &P::code));
};
template <>
struct Record<orv_app_lib::web::auth::RegistrationAccessResponsePayload> {
  using P = orv_app_lib::web::auth::RegistrationAccessResponsePayload;
  static constexpr std::string_view name = "RegistrationAccessResponsePayload";
  static constexpr auto fields = std::make_tuple(field("token", &P::token),
                                                 field("expiration_seconds", &P::expiration_seconds));
};
template <>
struct Record<orv_app_lib::web::auth::User> {
  using P = orv_app_lib::web::auth::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(field("id", &P::id), field("username", &P::username),
                                                 field("is_admin", &P::is_admin),
                                                 field("is_anonymous", &P::is_anonymous));
};
}  // namespace common::json
