#include "orv_app_lib/db/user.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/recordable.hpp"
#include "get_or_create.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/log.hpp"
#include "orv_util/password.hpp"

namespace orv_app_lib::db {

namespace {
struct StartHook {
  std::mutex m;
  std::condition_variable cv;
  bool run = false;
};
StartHook& start_hook() {
  static StartHook h;
  return h;
}
}  // namespace

void mark_start_hook_run() {
  auto& h = start_hook();
  {
    std::lock_guard lk(h.m);
    h.run = true;
  }
  h.cv.notify_all();
}

void wait_for_start_hook() {
  auto& h = start_hook();
  std::unique_lock lk(h.m);
  h.cv.wait(lk, [&] { return h.run; });
}

void on_start(const orv_entity::DatabaseConnection& db) {
  auto log = orv_util::log::logger("orv_app_lib::db");
  if (auto r = user::maybe_create_reserved_users(db))
    log->info("Found or created reserved users");
  else
    log->error("Error creating reserved users: {}", r.error().debug());
  if (auto n = recordable::delete_all_recordables(db))
    log->info("Deleted {} recordables", *n);
  else
    log->error("Error deleting recordables: {}", n.error().debug());
  mark_start_hook_run();
}

}  // namespace orv_app_lib::db

namespace orv_app_lib::db::user {

using orv_entity::user::Column;
using UserModel = orv_entity::user::Model;
using UserActive = orv_entity::user::ActiveModel;

std::string reserved_account_password() {
  const char* v = std::getenv("RESERVED_ACCOUNT_PASSWORD");
  return v && *v ? std::string(v) : std::string("vexomirt");
}

DbResult<std::optional<UserModel>> get_user_by_id_from_db(const DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<UserModel>(db, "id", id);
}

DbResult<std::optional<UserModel>> get_user_by_name_from_db(const DatabaseConnection& db,
                                                            std::string_view name) {
  return orv_entity::find_one_by<UserModel>(db, "username", std::string(name));
}

namespace {

UserActive template_model(std::optional<std::int32_t> id, std::string name,
                          std::optional<std::string> hash, std::uint8_t role) {
  UserActive am;
  if (id) am.set(Column::Id, *id);
  am.set(Column::Username, std::move(name));
  am.set(Column::Email, std::nullopt);
  am.set(Column::PasswordHash, std::move(hash));
  am.set(Column::CreatedAt, std::nullopt);
  am.set(Column::PasswordLastUpdated, std::nullopt);
  am.set(Column::FailedLoginCount, 0);
  am.set(Column::FailedLoginLockoutStart, std::nullopt);
  am.set(Column::Locked, false);
  am.set(Column::PasswordUpdateRequested, false);
  am.set(Column::PasswordUpdateGranted, false);
  am.set(Column::Role, role);
  return am;
}

// Account creation is serialised so that one name makes one account.
std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

UserActive generate_default_user_model() { return template_model(std::nullopt, "", std::nullopt, 1); }
UserActive generate_admin_user_model() {
  return template_model(1, "admin", orv_util::password::make_password_hash(reserved_account_password()), 2);
}
UserActive generate_guest_user_model() {
  return template_model(2, "guest", orv_util::password::make_password_hash(reserved_account_password()), 1);
}

DbResult<UserModel> create_user(UserActive tmpl, const DatabaseConnection& db) {
  const auto now = timestamp();
  tmpl.set(Column::CreatedAt, now);
  tmpl.set(Column::PasswordLastUpdated, now);
  auto account = ORV_TRY(orv_entity::insert(db, tmpl));
  auto logged = log_event::user::UserLogEvent{account.id, log_event::user::UserLogEventType::CreateAccount,
                                              std::nullopt}
                    .log(db);
  if (!logged) return orv_util::err(orv_entity::DbErr::custom("log_event: " + db_error(logged.error()).debug()));
  return account;
}

OpResult<UserModel> create_new_user(const DatabaseConnection& db, std::string_view name,
                                    std::string_view password) {
  auto tmpl = generate_default_user_model();
  tmpl.set(Column::Username, std::string(name));
  tmpl.set(Column::PasswordHash, orv_util::password::make_password_hash(password));

  std::lock_guard lock(creation_mutex());
  auto tx = ORV_TRY_DB(db.begin());
  auto existing = ORV_TRY_DB(get_user_by_name_from_db(tx.db(), name));
  if (existing) return orv_util::err(OpError(ResponseError::UsernameAlreadyExists));
  auto account = ORV_TRY_DB(create_user(std::move(tmpl), tx.db()));
  ORV_TRY_DB(app_settings::maybe_cycle_registration_code(tx.db()));
  ORV_TRY_DB(tx.commit());
  return account;
}

DbStatus maybe_create_reserved_users(const DatabaseConnection& db) {
  std::lock_guard lock(creation_mutex());
  for (std::string_view name : {"admin", "guest"}) {
    auto existing = ORV_TRY(get_user_by_name_from_db(db, name));
    if (existing) continue;
    ORV_TRY(create_user(name == "admin" ? generate_admin_user_model() : generate_guest_user_model(), db));
  }
  return orv_util::Ok{};
}

}  // namespace orv_app_lib::db::user

namespace orv_app_lib::db::user::permissions {

using orv_entity::user_permissions::Column;
using PermModel = orv_entity::user_permissions::Model;

DbResult<PermModel> get_or_create_user_permissions(const DatabaseConnection& db, std::int32_t user_id) {
  return detail::get_or_create<PermModel>(
      db, [&](const DatabaseConnection& c) { return detail::first_by<PermModel>(c, "user_id", user_id); },
      [&](const DatabaseConnection& c) -> DbResult<PermModel> {
        auto account = ORV_TRY(get_user_by_id_from_db(c, user_id));
        if (!account) return orv_util::err(orv_entity::DbErr::custom("no user found"));
        return create_user_permissions(c, *account);
      });
}

DbResult<PermModel> create_user_permissions(const DatabaseConnection& db, const UserModel& account) {
  const bool admin = orv_entity::user::is_admin(account.role);
  orv_entity::user_permissions::ActiveModel am;
  am.set(Column::UserId, account.id);
  for (Column c : {Column::CanUpdateApplication, Column::CanModifyHubDatetime, Column::CanDeleteRecipeLogs,
                   Column::CanDownloadRecipeLogs, Column::CanModifyRecipes, Column::CanModifyLibraries})
    am.set(c, admin);
  return orv_entity::insert(db, am);
}

DbResult<PermModel> update_user_permissions(const DatabaseConnection& db, std::int32_t user_id,
                                            const PermissionsChange& r) {
  auto row = ORV_TRY(get_or_create_user_permissions(db, user_id));
  auto am = orv_entity::user_permissions::ActiveModel::from_model(row);
  auto flag = [&](Column c, const std::optional<bool>& v) {
    if (v) am.set(c, *v);
  };
  flag(Column::CanUpdateApplication, r.can_update_application);
  flag(Column::CanModifyHubDatetime, r.can_modify_hub_datetime);
  flag(Column::CanDeleteRecipeLogs, r.can_delete_recipe_logs);
  flag(Column::CanDownloadRecipeLogs, r.can_download_recipe_logs);
  flag(Column::CanModifyRecipes, r.can_modify_recipes);
  flag(Column::CanModifyLibraries, r.can_modify_libraries);
  return orv_entity::update(db, am);
}

}  // namespace orv_app_lib::db::user::permissions

namespace orv_app_lib::db::user::settings {

using SettingsModel = orv_entity::user_settings::Model;

DbResult<std::optional<SettingsModel>> get_user_settings_from_db(const DatabaseConnection& db,
                                                                std::int32_t user_id) {
  return detail::first_by<SettingsModel>(db, "user_id", user_id);
}

DbResult<SettingsModel> create_user_settings(const DatabaseConnection& db, std::int32_t user_id) {
  orv_entity::user_settings::ActiveModel am;
  am.set(orv_entity::user_settings::Column::UserId, user_id);
  return orv_entity::insert(db, am);
}

DbResult<SettingsModel> get_or_create_user_settings(const DatabaseConnection& db, std::int32_t user_id) {
  return detail::get_or_create<SettingsModel>(
      db, [&](const DatabaseConnection& c) { return get_user_settings_from_db(c, user_id); },
      [&](const DatabaseConnection& c) { return create_user_settings(c, user_id); });
}

DbResult<SettingsModel> update_user_settings(const DatabaseConnection& db, std::int32_t user_id) {
  return get_or_create_user_settings(db, user_id);
}

}  // namespace orv_app_lib::db::user::settings
