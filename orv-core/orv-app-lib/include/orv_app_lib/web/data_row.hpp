/*
 * Setting values leave the server as self-describing rows, and change requests come in as records
 * of optional fields. The from functions build a list of DataRow objects held through AsData, so
 * rows of different value types share one vector, and the Codec specialisations at the end turn
 * each list into JSON through rows_to_json. The request types travel the other way, with Record
 * tables or a hand-written Codec tying JSON keys to their members. The lists own their rows
 * through unique_ptr, so the structs holding them can be moved but not copied.
 */
#pragma once
// Self-describing value rows of the generic edit forms (application settings,
// permissions, user settings) and the account change requests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "orv_entity/app_settings_table.hpp"
#include "orv_entity/user_permissions_table.hpp"
#include "orv_entity/value.hpp"

namespace orv_app_lib::web::data_row {

namespace detail {
// These overloads decide which value types a row can print. A double or a 64-bit integer is
// ambiguous between bool and int32, and a string literal would pick bool, because pointer-to-bool
// beats the conversion to std::string.
std::string debug(bool v);
std::string debug(std::int32_t v);
std::string debug(const std::string& v);
// Recurses into the contained value, so a nested optional prints as Some(Some(...)) and stays
// distinct from Some(None). The plain overloads must stay declared above: built-in types have no
// argument-dependent lookup, so later ones would not be found.
template <class T>
std::string debug(const std::optional<T>& v) {
  return v ? "Some(" + debug(*v) + ")" : std::string("None");
}
}  // namespace detail

// A row seen without its value type.
class AsData {
 public:
  // Virtual because Rows destroys each row through a pointer to this base.
  virtual ~AsData() = default;
  virtual std::string debug() const = 0;
  virtual common::json::Json to_json() const = 0;
};

// T needs both a detail::debug overload and a common::json::to_value conversion, since the two
// virtual functions use them on the value and its defaults.
template <class T>
struct DataRow final : AsData {
  T admin_default{};
  T standard_user_default{};
  // The four views own nothing: the text behind them must outlive the row, as string literals do.
  std::string_view display;
  std::string_view hint;
  std::string_view column;
  std::string_view type;
  // The bounds are carried as data for the form; the row itself does not compare value with them.
  std::optional<T> min;
  std::optional<T> max;
  T value{};

  // Neighbouring parameters share a type (admin and standard, the four texts, min and max), so
  // swapped arguments still compile and only show up as wrong output.
  DataRow(T admin, T standard, std::string_view display_, std::string_view hint_, std::string_view column_,
          std::string_view type_, std::optional<T> min_, std::optional<T> max_, T value_)
      : admin_default(std::move(admin)),
        standard_user_default(std::move(standard)),
        display(display_),
        hint(hint_),
        column(column_),
        type(type_),
        min(std::move(min_)),
        max(std::move(max_)),
        value(std::move(value_)) {}

  common::json::Json to_json() const override {
    using common::json::Json;
    Json out = Json::object();
    out["admin_default"] = common::json::to_value(admin_default);
    out["standard_user_default"] = common::json::to_value(standard_user_default);
    out["display"] = display;
    out["hint"] = hint;
    out["column"] = column;
    out["type"] = type;
    // The key is written even without a bound, so a reader finds min as null rather than missing.
    out["min"] = limit(min);
    out["max"] = limit(max);
    out["value"] = common::json::to_value(value);
    return out;
  }

  std::string debug() const override {
    using detail::debug;
    // The using-declaration above is needed because the member debug would otherwise hide the free
    // functions. The views are copied into std::string here since string_view does not convert to
    // it implicitly.
    auto text = [](std::string_view s) { return debug(std::string(s)); };
    return "DataRow { admin_default: " + debug(admin_default) +
           ", standard_user_default: " + debug(standard_user_default) + ", display: " + text(display) +
           ", hint: " + text(hint) + ", column: " + text(column) + ", type: " + text(type) + ", min: " + debug(min) +
           ", max: " + debug(max) + ", value: " + debug(value) + " }";
  }

 private:
  // An absent limit and an absent value are both null.
  static common::json::Json limit(const std::optional<T>& l) {
    return l ? common::json::to_value(*l) : common::json::Json(nullptr);
  }
};

using Rows = std::vector<std::unique_ptr<AsData>>;

struct AppSettingsData {
  Rows rows;
  static AppSettingsData from(const orv_entity::app_settings::Model& row);
};

struct UserPermissionsData {
  Rows permissions;
  static UserPermissionsData from(orv_entity::user_permissions::Model row);
};

// No user setting is defined yet: always an empty list.
struct UserSettingsData {
  Rows settings;
};

common::json::Json rows_to_json(const Rows& rows);

}  // namespace orv_app_lib::web::data_row

namespace orv_app_lib::web::users::user_info {
// The fields of an account-change request ("info"); the persistence layer's
// update_user_model applies them to an account row.
struct UserInfo {
  // An optional keeps a field that was not given apart from an explicit false or 0.
  std::optional<bool> locked;
  std::optional<orv_entity::Timestamp> password_last_updated;  // read and ignored
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;                   // only 0 is used
  std::optional<orv_entity::Timestamp> failed_login_lockout_start;  // read and ignored
  std::optional<std::uint8_t> role;
};
struct SetUserInfoRequestPayload {
  UserInfo info;
};
// RFC 3339 date-time, converted to UTC.
struct TimestampCodec {
  // The original offset is lost in the conversion: 12:00+02:00 is held as 10:00. Failure is
  // reported through the Result.
  static common::json::Result<orv_entity::Timestamp> read(const common::json::Json& v);
  static common::json::Json write(const orv_entity::Timestamp& t);
};
}  // namespace orv_app_lib::web::users::user_info

namespace orv_app_lib::web::users::user_permissions {
struct Permissions {
  std::optional<bool> can_update_application;
  std::optional<bool> can_modify_hub_datetime;
  std::optional<bool> can_delete_recipe_logs;
  std::optional<bool> can_download_recipe_logs;
  std::optional<bool> can_modify_recipes;
  std::optional<bool> can_modify_libraries;
};
struct SetUserPermissionsRequestPayload {
  Permissions permissions;
};
}  // namespace orv_app_lib::web::users::user_permissions

namespace orv_app_lib::web::users::user_settings {
// Carries nothing: any object or an empty array.
struct Settings {};
struct SetUserSettingsRequestPayload {
  Settings settings;
};
}  // namespace orv_app_lib::web::users::user_settings

namespace common::json {
// Specialisations must be visible before a use that would instantiate the primary template, so
// they stay in the same header as their types. This one writes the list bare, while the permission
// and user-settings codecs wrap theirs in an object under one key.
template <>
struct Codec<orv_app_lib::web::data_row::AppSettingsData> {
  static Json write(const orv_app_lib::web::data_row::AppSettingsData& d) {
    return orv_app_lib::web::data_row::rows_to_json(d.rows);
  }
};
template <>
struct Codec<orv_app_lib::web::data_row::UserPermissionsData> {
  static Json write(const orv_app_lib::web::data_row::UserPermissionsData& d) {
    Json out = Json::object();
    out["permissions"] = orv_app_lib::web::data_row::rows_to_json(d.permissions);
    return out;
  }
};
template <>
struct Codec<orv_app_lib::web::data_row::UserSettingsData> {
  static Json write(const orv_app_lib::web::data_row::UserSettingsData& d) {
    Json out = Json::object();
    out["settings"] = orv_app_lib::web::data_row::rows_to_json(d.settings);
    return out;
  }
};
template <>
struct Record<orv_app_lib::web::users::user_info::UserInfo> {
  using P = orv_app_lib::web::users::user_info::UserInfo;
  using TC = orv_app_lib::web::users::user_info::TimestampCodec;
  static constexpr std::string_view name = "UserInfo";
  // The key strings are the wire format and are independent of the member names, so renaming a
  // member must leave its string alone. The via calls route both timestamps through TimestampCodec
  // instead of the default conversion.
  static constexpr auto fields = std::make_tuple(
      field("locked", &P::locked), field("password_last_updated", &P::password_last_updated).via<TC>(),
      field("password_update_requested", &P::password_update_requested),
      field("password_update_granted", &P::password_update_granted),
      field("failed_login_count", &P::failed_login_count),
      field("failed_login_lockout_start", &P::failed_login_lockout_start).via<TC>(), field("role", &P::role));
};
template <>
struct Record<orv_app_lib::web::users::user_info::SetUserInfoRequestPayload> {
  using P = orv_app_lib::web::users::user_info::SetUserInfoRequestPayload;
  static constexpr std::string_view name = "SetUserInfoRequestPayload";
  // The fields sit one level down, as in {"info": {"locked": true}}.
  static constexpr auto fields = std::make_tuple(field("info", &P::info));
};
template <>
struct Record<orv_app_lib::web::users::user_permissions::Permissions> {
  using P = orv_app_lib::web::users::user_permissions::Permissions;
  static constexpr std::string_view name = "Permissions";
  static constexpr auto fields = std::make_tuple(field("can_update_application", &P::can_update_application),
                                                 field("can_modify_hub_datetime", &P::can_modify_hub_datetime),
                                                 field("can_delete_recipe_logs", &P::can_delete_recipe_logs),
                                                 field("can_download_recipe_logs", &P::can_download_recipe_logs),
                                                 field("can_modify_recipes", &P::can_modify_recipes),
                                                 field("can_modify_libraries", &P::can_modify_libraries));
};
template <>
struct Record<orv_app_lib::web::users::user_permissions::SetUserPermissionsRequestPayload> {
  using P = orv_app_lib::web::users::user_permissions::SetUserPermissionsRequestPayload;
  static constexpr std::string_view name = "SetUserPermissionsRequestPayload";
  static constexpr auto fields = std::make_tuple(field("permissions", &P::permissions));
};
// A hand-written Codec instead of a Record, because an empty array is accepted as well as an
// object. Writing does not keep that difference: [] read in comes back out as {}.
template <>
struct Codec<orv_app_lib::web::users::user_settings::Settings> {
  static Result<orv_app_lib::web::users::user_settings::Settings> read(const Json& v);
  static Json write(const orv_app_lib::web::users::user_settings::Settings&) { return Json::object(); }
};
template <>
struct Record<orv_app_lib::web::users::user_settings::SetUserSettingsRequestPayload> {
  using P = orv_app_lib::web::users::user_settings::SetUserSettingsRequestPayload;
  static constexpr std::string_view name = "SetUserSettingsRequestPayload";
  static constexpr auto fields = std::make_tuple(field("settings", &P::settings));
};
}  // namespace common::json
