/*
 * Builds the lists of described settings and permissions from database rows, and holds the JSON
 * codecs for timestamps and user settings. Each from method wraps one column at a time in a
 * DataRow, carrying its label, hint, column name, type name and current value. Rows of different
 * value types sit in one list behind pointers, so rows_to_json can write them all through the same
 * to_json call. The order of the push calls is the order of the resulting JSON array.
 */
#include "orv_app_lib/web/data_row.hpp"

namespace orv_app_lib::web::data_row {

namespace detail {
// Pass text to these overloads as std::string: a string literal would convert to bool in
// preference to std::string and print "true".
std::string debug(bool v) { return v ? "true" : "false"; }
std::string debug(std::int32_t v) { return std::to_string(v); }
std::string debug(const std::string& v) { return common::json::quote(v); }
}  // namespace detail

namespace {
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptInt = std::optional<std::int32_t>;

template <class T>
void push(Rows& rows, DataRow<T> row) {
  rows.push_back(std::make_unique<DataRow<T>>(std::move(row)));
}

// Builds an optional integer row with 0 as its lower bound and max as its upper one; dflt fills
// the first two arguments alike. The stored value is passed on as it is, so a null column stays
// null and is not replaced by dflt.
DataRow<OptInt> int_row(std::int32_t dflt, std::string_view display, std::string_view hint, std::string_view column,
                        std::int32_t max, OptInt value) {
  return DataRow<OptInt>(dflt, dflt, display, hint, column, "int", OptInt(0), OptInt(max), value);
}

// Unlike the application settings, a permission has no null state here: a column that was never
// set is shown as false, so a missing grant reads as no grant.
DataRow<bool> permission_row(std::string_view column, std::string_view display, OptFlag value) {
  return DataRow<bool>(true, false, display, "", column, "bool", std::nullopt, std::nullopt, value.value_or(false));
}
}  // namespace

AppSettingsData AppSettingsData::from(const orv_entity::app_settings::Model& row) {
  AppSettingsData d;
  push(d.rows, DataRow<OptText>(std::nullopt, std::nullopt, "registration access code",
                                "Set the access code a new user must enter to create an account.", "registration_code",
                                "str", std::nullopt, std::nullopt, row.registration_code));
  // Stays an optional flag, so an unset column can still be told apart from one stored as false.
  push(d.rows,
       DataRow<OptFlag>(std::nullopt, std::nullopt, "cycle registration access code",
                        "Set this value to True to cycle the registration access code after each "
                        "registration event.",
                        "cycle_registration_code", "bool", std::nullopt, std::nullopt, row.cycle_registration_code));
  push(d.rows,
       int_row(365, "password expiration (days)", "Set the number of days between required user password resets.",
               "password_expiration_days", 365, row.password_expiration_days));
  push(d.rows, int_row(5, "allowed failed login attempts (number)",
                       "Set the number of allowed failed login attempts before locking a user's account.",
                       "allowed_failed_login_attempts", 1000, row.allowed_failed_login_attempts));
  push(d.rows, int_row(5, "failed login lockout time (minutes)",
                       "Set the time (in minutes) to lock a user account after exceeding the allowed login attempts.",
                       "failed_login_lockout_min", 1000, row.failed_login_lockout_min));
  // As an example of the helper's arguments, this row gets a default of 5 and the bounds 0 and 90.
  push(d.rows,
       int_row(5, "purge system log events older than (days)", "Set the duration (in days) to keep system log events.",
               "log_file_purge_days", 90, row.log_file_purge_days));
  push(d.rows, DataRow<OptText>(std::nullopt, std::nullopt, "time sync server address",
                                "Set the socket address (eg., 192.168.1.100:8090) to fetch time synchronization "
                                "data from.",
                                "time_sync_address", "str", std::nullopt, std::nullopt, row.time_sync_address));
  return d;
}

UserPermissionsData UserPermissionsData::from(orv_entity::user_permissions::Model row) {
  UserPermissionsData d;
  auto& p = d.permissions;
  push(p, permission_row("can_update_application", "User can update the Hub's application software.",
                         row.can_update_application));
  push(p,
       permission_row("can_modify_hub_datetime", "User can modify Hub's date and time.", row.can_modify_hub_datetime));
  push(p,
       permission_row("can_delete_recipe_logs", "User can delete Lab recipe log files.", row.can_delete_recipe_logs));
  push(p, permission_row("can_download_recipe_logs", "User can download Lab recipe log files.",
                         row.can_download_recipe_logs));
  push(p, permission_row("can_modify_recipes", "User can modify Recipe code.", row.can_modify_recipes));
  push(p, permission_row("can_modify_libraries", "User can modify local Library packages.", row.can_modify_libraries));
  return d;
}

common::json::Json rows_to_json(const Rows& rows) {
  auto out = common::json::Json::array();
  for (const auto& r : rows) out.push_back(r->to_json());
  return out;
}

}  // namespace orv_app_lib::web::data_row

namespace orv_app_lib::web::users::user_info {
common::json::Result<orv_entity::Timestamp> TimestampCodec::read(const common::json::Json& v) {
  using common::json::Error;
  // The type is tested first because get_ref below needs a value that really holds a string. Text
  // that is a string but does not parse gets the other error.
  if (!v.is_string()) return orv_util::err(Error::invalid_type(common::json::describe(v), "an RFC 3339 date-time"));
  auto t = orv_entity::parse_timestamp(v.get_ref<const std::string&>());
  if (!t) return orv_util::err(Error{"input contains invalid characters"});
  return *t;
}
common::json::Json TimestampCodec::write(const orv_entity::Timestamp& t) { return orv_entity::timestamp_json_text(t); }
}  // namespace orv_app_lib::web::users::user_info

namespace common::json {
Result<orv_app_lib::web::users::user_settings::Settings> Codec<orv_app_lib::web::users::user_settings::Settings>::read(
    const Json& v) {
  // Settings has no fields to fill, so the members of the object are not looked at and any object
  // is accepted.
  if (v.is_object()) return orv_app_lib::web::users::user_settings::Settings{};
  if (v.is_array()) {
    // The array form must match the field count of zero: [] is accepted, while [1] fails with an
    // invalid length of 1.
    if (v.empty()) return orv_app_lib::web::users::user_settings::Settings{};
    return orv_util::err(Error::invalid_length(v.size(), "struct Settings with 0 elements"));
  }
  return orv_util::err(Error::invalid_type(describe(v), "struct Settings"));
}
}  // namespace common::json
