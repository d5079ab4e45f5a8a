#pragma once
// The login policy: locked flag, failed-login lockout, password expiry, the
// login itself and its bookkeeping, and registration-code checks.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/web/request/password.hpp"
#include "orv_entity/app_settings_table.hpp"
#include "orv_entity/user.hpp"
#include "orv_entity/user_permissions_table.hpp"
#include "orv_entity/user_settings_table.hpp"

namespace orv_app_lib::db::user::auth {

struct Verdict {
  bool flag = false;
  std::optional<ResponseError> code;
  bool operator==(const Verdict&) const = default;
};

// (true, none) or (false, 11 "user account locked"); `now` defaults to the clock.
Verdict user_can_login(const orv_entity::user::Model& account, const orv_entity::app_settings::Model& policy,
                       std::optional<orv_entity::Timestamp> now = std::nullopt);
// (false, none) or (true, 22 "password expired").
Verdict password_has_expired(const orv_entity::user::Model& account, const orv_entity::app_settings::Model& policy,
                             std::optional<orv_entity::Timestamp> now = std::nullopt);

using LoginResult =
    std::tuple<orv_entity::user::Model, orv_entity::user_settings::Model, orv_entity::user_permissions::Model>;

OpResult<LoginResult> authenticate_full(const orv_entity::DatabaseConnection& db, std::string_view name,
                                        std::string_view password);
// Counts a wrong password atomically (one write transaction) and records it.
OpStatus handle_failed_login(const orv_entity::user::Model& account, const orv_entity::app_settings::Model& policy,
                             const orv_entity::DatabaseConnection& db);
OpStatus handle_successful_login(const orv_entity::user::Model& account, const orv_entity::DatabaseConnection& db);

// The verdict on a new password: none when acceptable, else the policy failure
// (SameAsPrevious when it matches the stored hash). Error 5 for an unknown name.
OpResult<std::optional<web::request::password::PasswordError>> is_valid_new_password(
    const orv_entity::DatabaseConnection& db, std::string_view name, std::string_view password,
    std::string_view confirmation);

bool is_valid_registration_code(const orv_entity::DatabaseConnection& db, std::string_view code);

}  // namespace orv_app_lib::db::user::auth
