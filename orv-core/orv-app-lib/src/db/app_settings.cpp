/*
 * Reads, creates and changes the one policy row, the row with id 1. A change request is first
 * copied into a sparse Model, then laid over the stored row by apply_app_settings_fields, so
 * fields the request leaves out keep their values. Readers that need a policy go through
 * get_or_create_app_settings, which inserts the defaults on first use.
 */
#include "orv_app_lib/db/app_settings.hpp"

#include "get_or_create.hpp"
#include "orv_app_lib/web/json_body.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/password.hpp"

namespace orv_app_lib::db::app_settings {

using orv_entity::DatabaseConnection;
using orv_entity::app_settings::Column;

// An absent field leaves the column alone. For the two text columns an empty string means clear,
// stored as NULL; the other columns have no such form, so a request can change them but not clear
// them.
void apply_app_settings_fields(const Model& r, ActiveModel& am) {
  auto text = [&](Column c, const std::optional<std::string>& v) {
    if (!v) return;
    if (v->empty())
      am.set(c, std::nullopt);
    else
      am.set(c, *v);
  };
  auto value = [&](Column c, const auto& v) {
    if (v) am.set(c, *v);
  };
  text(Column::RegistrationCode, r.registration_code);
  text(Column::TimeSyncAddress, r.time_sync_address);
  value(Column::CycleRegistrationCode, r.cycle_registration_code);
  value(Column::PasswordExpirationDays, r.password_expiration_days);
  value(Column::AllowedFailedLoginAttempts, r.allowed_failed_login_attempts);
  value(Column::FailedLoginLockoutMin, r.failed_login_lockout_min);
  value(Column::LogFilePurgeDays, r.log_file_purge_days);
}

orv_entity::DbResult<std::optional<Model>> get_app_settings_from_db(const DatabaseConnection& db) {
  return detail::first_by<Model>(db, "id", 1);
}

ActiveModel generate_app_settings_model() { return ActiveModel::from_model(orv_entity::app_settings::new_cfr21()); }

orv_entity::DbResult<Model> create_app_settings(const DatabaseConnection& db) {
  return orv_entity::insert(db, generate_app_settings_model());
}

orv_entity::DbResult<Model> get_or_create_app_settings(const DatabaseConnection& db) {
  return detail::get_or_create<Model>(db, get_app_settings_from_db, create_app_settings);
}

// Going through get_or_create first means that a change made before the row exists still has a row
// to update, with defaults under the fields the request omits.
orv_entity::DbResult<Model> update_app_settings(const DatabaseConnection& db, const UpdateUserSettingsModel& request) {
  auto row = ORV_TRY(get_or_create_app_settings(db));
  auto am = ActiveModel::from_model(row);
  request.update_app_settings_model(am);
  return orv_entity::update(db, am);
}

orv_entity::DbStatus maybe_cycle_registration_code(const DatabaseConnection& db) {
  auto row = get_app_settings_from_db(db);
  // A failed read ends here with Ok just as a missing row does, so the only error a caller can get
  // comes from the update below.
  if (!row || !*row) return orv_util::Ok{};
  // The flag is optional: unset counts as off, and the code stays as it is.
  if ((*row)->cycle_registration_code != true) return orv_util::Ok{};
  auto am = ActiveModel::from_model(**row);
  am.set(Column::RegistrationCode, orv_entity::app_settings::new_registration_code());
  ORV_TRY(orv_entity::update(db, am));
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::db::app_settings

namespace orv_app_lib::web::system {

void SetAppSettingsRequestPayload::update_app_settings_model(db::app_settings::ActiveModel& am) const {
  const auto& r = app_settings;
  // Starts with its optional fields empty and serves only as a carrier: apply_app_settings_fields
  // reads just the seven fields copied here.
  db::app_settings::Model m;
  m.registration_code = r.registration_code;
  m.cycle_registration_code = r.cycle_registration_code;
  m.password_expiration_days = r.password_expiration_days;
  m.allowed_failed_login_attempts = r.allowed_failed_login_attempts;
  m.failed_login_lockout_min = r.failed_login_lockout_min;
  m.log_file_purge_days = r.log_file_purge_days;
  m.time_sync_address = r.time_sync_address;
  db::app_settings::apply_app_settings_fields(m, am);
}

orv_util::Result<SetAppSettingsRequestPayload, std::string> SetAppSettingsRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<SetAppSettingsRequestPayload>(text);
}

}  // namespace orv_app_lib::web::system
