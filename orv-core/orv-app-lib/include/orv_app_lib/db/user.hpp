#pragma once
// Accounts: lookups, templates, creation, registration, the reserved
// accounts, permissions and settings rows, and the database start hook.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orv_app_lib/db/error.hpp"
#include "orv_entity/user.hpp"
#include "orv_entity/user_permissions_table.hpp"
#include "orv_entity/user_settings_table.hpp"

namespace orv_app_lib::db {

// Reserved accounts ensured (their generated passwords kept in
// `password_file` and the guest's file beside it) and, while
// RESERVED_ACCOUNT_PASSWORD is unset, a guest holding the administrator's
// password given its own; table "recordable" emptied; logs, never fails.
void on_start(const orv_entity::DatabaseConnection& db, const std::filesystem::path& password_file);
// The reason `user::maybe_create_reserved_users` gives: the password file's
// line ("Cannot use <file>: <why>") or the database error's debug form.
std::string reserved_failure(const orv_entity::DbErr& e);

// Once per process: the start hook has run, or the service that runs it has
// ended without it. Whoever must not serve before the reserved accounts
// exist waits here.
void mark_start_hook_run();
void wait_for_start_hook();

}  // namespace orv_app_lib::db

namespace orv_app_lib::db::user {

using orv_entity::DatabaseConnection;
using orv_entity::DbResult;
using orv_entity::DbStatus;

// Where the generated passwords of the reserved accounts are kept, under the
// application's local folder: the administrator's, and the guest's beside it.
inline constexpr std::string_view kReservedPasswordFile = "reserved-password";
inline constexpr std::string_view kReservedGuestPasswordFile = "reserved-password-guest";

// The guest's file beside the administrator's `admin_file`.
std::filesystem::path guest_password_file(const std::filesystem::path& admin_file);

struct ReservedPassword {
  std::string text;
  bool from_file = false;  // read from the file or generated into it
};
// The password of a reserved account: RESERVED_ACCOUNT_PASSWORD when set
// and not empty; else the first line of `file`; else 16 random letters and
// digits written there (owner-only, through a rename). The error reads
// "Cannot use <path>: <error>".
orv_util::Result<ReservedPassword, std::string> reserved_account_password(const std::filesystem::path& file);

DbResult<std::optional<orv_entity::user::Model>> get_user_by_id_from_db(const DatabaseConnection& db, std::int32_t id);
// The accounts among `ids` that exist, in no order.
DbResult<std::vector<orv_entity::user::Model>> get_users_by_ids_from_db(const DatabaseConnection& db,
                                                                        const std::vector<std::int32_t>& ids);
DbResult<std::optional<orv_entity::user::Model>> get_user_by_name_from_db(const DatabaseConnection& db,
                                                                          std::string_view name);

orv_entity::user::ActiveModel generate_default_user_model();
orv_entity::user::ActiveModel generate_admin_user_model(std::string_view password);
orv_entity::user::ActiveModel generate_guest_user_model(std::string_view password);

// Stores the account (creation and password times set to now) and records
// CreateAccount for it.
DbResult<orv_entity::user::Model> create_user(orv_entity::user::ActiveModel tmpl, const DatabaseConnection& db);
// Registration: the account, its audit event and the code cycling in one
// transaction; creation is serialised in the process.
OpResult<orv_entity::user::Model> create_new_user(const DatabaseConnection& db, std::string_view name,
                                                  std::string_view password);
// Creates the missing reserved accounts: "admin" with the password of
// `password_file`, "guest" with that of its own file beside it (see
// `reserved_account_password`). When a password cannot be had none is
// created and the error (kind Custom) is the file's line.
DbStatus maybe_create_reserved_users(const DatabaseConnection& db, const std::filesystem::path& password_file);
// A guest account whose password is the administrator's file password gets
// a generated one of its own, written to the guest's file first, stored
// through `info::update_user_password` (ChangedPassword recorded) and
// logged as a warning. Failures are logged.
void separate_guest_password(const DatabaseConnection& db, const std::filesystem::path& password_file);

}  // namespace orv_app_lib::db::user

namespace orv_app_lib::db::user::permissions {

// Flags a request changes; absent ones stay as stored.
struct PermissionsChange {
  std::optional<bool> can_update_application, can_modify_hub_datetime, can_delete_recipe_logs, can_download_recipe_logs,
      can_modify_recipes, can_modify_libraries;
};

DbResult<orv_entity::user_permissions::Model> get_or_create_user_permissions(const DatabaseConnection& db,
                                                                             std::int32_t user_id);
DbResult<orv_entity::user_permissions::Model> create_user_permissions(const DatabaseConnection& db,
                                                                      const orv_entity::user::Model& account);
DbResult<orv_entity::user_permissions::Model> update_user_permissions(const DatabaseConnection& db,
                                                                      std::int32_t user_id,
                                                                      const PermissionsChange& request);

}  // namespace orv_app_lib::db::user::permissions

namespace orv_app_lib::db::user::settings {

DbResult<std::optional<orv_entity::user_settings::Model>> get_user_settings_from_db(const DatabaseConnection& db,
                                                                                    std::int32_t user_id);
DbResult<orv_entity::user_settings::Model> create_user_settings(const DatabaseConnection& db, std::int32_t user_id);
DbResult<orv_entity::user_settings::Model> get_or_create_user_settings(const DatabaseConnection& db,
                                                                       std::int32_t user_id);
// The table has no column a request could change: the row as stored.
DbResult<orv_entity::user_settings::Model> update_user_settings(const DatabaseConnection& db, std::int32_t user_id);

}  // namespace orv_app_lib::db::user::settings
