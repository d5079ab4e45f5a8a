/*
 * Reads and writes user rows together with their permission and settings rows, and prepares the
 * reserved accounts admin and guest at start-up. on_start runs the start-up steps in a fixed order
 * and then opens a gate on which wait_for_start_hook blocks. Both create_new_user and
 * maybe_create_reserved_users hold one process-wide mutex across the name lookup and the insert,
 * and both store the row through create_user, which stamps it and logs the event. A reserved
 * password comes from an environment variable or else from the first line of a file, one file for
 * each account. Permission and settings rows are made on first demand.
 */
#include "orv_app_lib/db/user.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/fs/files.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/info.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/recordable.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "by_ids.hpp"
#include "get_or_create.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/log.hpp"
#include "orv_util/password.hpp"

ORV_LOG_TARGET("orv_app_lib::db");

namespace orv_app_lib::db {

namespace {
// The gate between start-up and the threads that wait for it. The flag is guarded by the mutex and
// goes from false to true, never back.
struct StartHook {
  std::mutex m;
  std::condition_variable cv;
  bool run = false;
};
// A function-local static is built on first use and its construction is thread-safe, so it does
// not matter whether a waiter or the start-up thread gets here first.
StartHook& start_hook() {
  static StartHook h;
  return h;
}
}  // namespace

// The flag changes under the mutex, so a waiter that has just tested it and is about to sleep
// cannot miss the wake-up. The notification follows the unlock, which lets woken threads take the
// mutex without blocking on this one.
void mark_start_hook_run() {
  auto& h = start_hook();
  {
    std::lock_guard lk(h.m);
    h.run = true;
  }
  h.cv.notify_all();
}

// Returns at once when the gate is already open. The predicate guards against spurious wake-ups.
// There is no timeout, so a caller stays blocked until on_start reaches its last step.
void wait_for_start_hook() {
  auto& h = start_hook();
  std::unique_lock lk(h.m);
  h.cv.wait(lk, [&] { return h.run; });
}

namespace {

// The password the reserved accounts were once created with.
constexpr std::string_view kFormerDefault = "vexomirt";

// A variable that is set but empty counts as not set, the same test that reserved_account_password
// applies.
bool password_variable_set() {
  const char* v = std::getenv("RESERVED_ACCOUNT_PASSWORD");
  return v && *v;
}

// Best effort: a failed lookup, an absent account, an account without a hash or a failed check is
// passed over without a message, so start-up goes on.
void warn_former_default(const orv_entity::DatabaseConnection& db) {
  if (password_variable_set()) return;
  for (std::string_view name : {"admin", "guest"}) {
    auto row = user::get_user_by_name_from_db(db, name);
    if (!row || !*row || !(*row)->password_hash) continue;
    auto same = orv_util::password::check_password(kFormerDefault, *(*row)->password_hash);
    if (same && *same) ORV_LOG->error("Account {} still has the former default password", name);
  }
}

}  // namespace

// Custom errors hold a sentence meant for the reader, such as "Cannot use <path>: <reason>" for a
// password file, and are shown bare. Other kinds show their debug form.
std::string reserved_failure(const orv_entity::DbErr& e) {
  return e.kind == orv_entity::DbErr::Kind::Custom ? e.text : e.debug();
}

// An error result from a step is logged and the next step still runs, so a database failure does
// not leave waiters blocked. The order matters: the accounts must exist before guest's password is
// compared, and the check for the former default comes after that password may have been replaced.
// The gate opens last, once the deletion of recordables has been tried.
void on_start(const orv_entity::DatabaseConnection& db, const std::filesystem::path& password_file) {
  if (auto r = user::maybe_create_reserved_users(db, password_file))
    ORV_LOG->info("Found or created reserved users");
  else
    ORV_LOG->error("Error creating reserved users: {}", reserved_failure(r.error()));
  // With the variable set, reserved_account_password gives both accounts the same value, so equal
  // passwords are no reason for a change then.
  if (!password_variable_set()) user::separate_guest_password(db, password_file);
  warn_former_default(db);
  if (auto n = recordable::delete_all_recordables(db))
    ORV_LOG->info("Deleted {} recordables", *n);
  else
    ORV_LOG->error("Error deleting recordables: {}", n.error().debug());
  mark_start_hook_run();
}

}  // namespace orv_app_lib::db

namespace orv_app_lib::db::user {

using orv_entity::user::Column;
using UserModel = orv_entity::user::Model;
using UserActive = orv_entity::user::ActiveModel;

namespace {

constexpr std::size_t kGeneratedPasswordLength = 16;

std::string errno_text(int e) { return std::strerror(e); }

// The path as shown in the log lines: absolute when it can be made so.
std::string shown(const std::filesystem::path& file) {
  // The error_code overload reports failure without throwing; the path is then shown as it was
  // given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  return (ec ? file : abs).string();
}

// The first line of a regular file that is not a symbolic link; none when
// the file does not exist.
orv_util::Result<std::optional<std::string>, std::string> read_first_line(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps the open of a FIFO without a writer from hanging before its type can be checked.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file yields the empty optional, which tells reserved_account_password to
    // generate one. Any other failure is an error, so a file that exists but cannot be opened is
    // not replaced.
    if (errno == ENOENT) return std::optional<std::string>();
    return orv_util::err(errno_text(errno));
  }
  struct stat st {};
  std::string text;
  // The type is taken from the open descriptor and not from the path, so the file tested is the
  // very file that is read.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[256];
  // Reading stops at the first line feed, at end of file or once 4096 bytes are held. Without a
  // line feed, 16 full reads of 256 bytes reach that limit, and what was read so far counts as the
  // line.
  while (regular && text.find('\n') == std::string::npos && text.size() < 4096) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return orv_util::err(errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!regular) return orv_util::err(std::string("not a regular file"));
  // Without a line feed, find returns npos and substr keeps the whole text, so a file lacking a
  // final line feed works too. "abc\r\nxyz" becomes "abc\r" here and "abc" after the next step.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // An empty line is an error and not "no file": the account must not get an empty password, and
  // the existing file must not be overwritten.
  if (text.empty()) return orv_util::err(std::string("the first line is empty"));
  return std::optional<std::string>(std::move(text));
}

// 16 letters and digits, written with a line feed to an owner-only file
// through a rename.
orv_util::Result<std::string, std::string> generate_password_file(const std::filesystem::path& file) {
  std::string password = orv_util::password::random_alphanumeric(kGeneratedPasswordLength);
  if (auto made = common::fs::create_private_dir(file.parent_path()); !made)
    return orv_util::err(made.error().message());
  // The line feed goes into the file but not into the returned password. read_first_line strips it
  // again, so a later start reads the same value.
  if (auto w = common::fs::replace_file(file, password + "\n"); !w) return orv_util::err(w.error().message());
  return password;
}

}  // namespace

// Guest's file lies beside admin's, so the one path handed to on_start fixes both locations.
std::filesystem::path guest_password_file(const std::filesystem::path& admin_file) {
  return admin_file.parent_path() / kReservedGuestPasswordFile;
}

// The environment variable wins, then an existing file, and only when there is no file is a
// password generated. The flag in the result is true for a file that was read as well as for one
// just written.
orv_util::Result<ReservedPassword, std::string> reserved_account_password(const std::filesystem::path& file) {
  const char* v = std::getenv("RESERVED_ACCOUNT_PASSWORD");
  if (v && *v) return ReservedPassword{std::string(v), false};
  auto cannot = [&](const std::string& why) { return orv_util::err("Cannot use " + shown(file) + ": " + why); };
  auto existing = read_first_line(file);
  if (!existing) return cannot(existing.error());
  if (*existing) return ReservedPassword{std::move(**existing), true};
  auto made = generate_password_file(file);
  if (!made) return cannot(made.error());
  return ReservedPassword{std::move(*made), true};
}

// The outer result tells of a database failure, the inner optional of a missing row. Callers have
// to test both, as in "!row || !*row".
DbResult<std::optional<UserModel>> get_user_by_id_from_db(const DatabaseConnection& db, std::int32_t id) {
  return orv_entity::find_one_by<UserModel>(db, "id", id);
}

DbResult<std::vector<UserModel>> get_users_by_ids_from_db(const DatabaseConnection& db,
                                                          const std::vector<std::int32_t>& ids) {
  return by_ids<UserModel>(db, "user", ids);
}

DbResult<std::optional<UserModel>> get_user_by_name_from_db(const DatabaseConnection& db, std::string_view name) {
  return orv_entity::find_one_by<UserModel>(db, "username", std::string(name));
}

namespace {

// Without an id the Id column stays unset. The remaining columns are set explicitly, and both
// timestamps stay null until create_user fills them in.
UserActive template_model(std::optional<std::int32_t> id, std::string name, std::optional<std::string> hash,
                          std::uint8_t role) {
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
  // A std::mutex is not recursive. create_user therefore does not take it, since its callers here
  // already hold it.
  static std::mutex m;
  return m;
}

}  // namespace

// Has an empty name and no hash; create_new_user fills in both before the insert.
UserActive generate_default_user_model() { return template_model(std::nullopt, "", std::nullopt, 1); }
// The fixed id 1 goes with role 2; guest has the fixed id 2 and role 1, the same role as an
// ordinary new user.
UserActive generate_admin_user_model(std::string_view password) {
  return template_model(1, "admin", orv_util::password::make_password_hash(password), 2);
}
UserActive generate_guest_user_model(std::string_view password) {
  return template_model(2, "guest", orv_util::password::make_password_hash(password), 1);
}

// One timestamp serves both columns, so a new account's password dates from its creation. A
// failure to log the event is returned as an error even though the row is already inserted; for
// that reason both callers here pass a transaction's connection and commit only on success.
DbResult<UserModel> create_user(UserActive tmpl, const DatabaseConnection& db) {
  const auto now = timestamp();
  tmpl.set(Column::CreatedAt, now);
  tmpl.set(Column::PasswordLastUpdated, now);
  auto account = ORV_TRY(orv_entity::insert(db, tmpl));
  auto logged =
      log_event::user::UserLogEvent{account.id, log_event::user::UserLogEventType::CreateAccount, std::nullopt}.log(db);
  if (!logged) return orv_util::err(orv_entity::DbErr::custom("log_event: " + db_error(logged.error()).debug()));
  return account;
}

OpResult<UserModel> create_new_user(const DatabaseConnection& db, std::string_view name, std::string_view password) {
  auto tmpl = generate_default_user_model();
  tmpl.set(Column::Username, std::string(name));
  // Hashing is done before the mutex and the transaction are taken, so neither is held meanwhile.
  tmpl.set(Column::PasswordHash, orv_util::password::make_password_hash(password));

  // Declared before the transaction and therefore released after it has ended. The next creator's
  // lookup then sees the committed row and reports the name as taken.
  std::lock_guard lock(creation_mutex());
  auto tx = ORV_TRY_DB(db.begin());
  auto existing = ORV_TRY_DB(get_user_by_name_from_db(tx.db(), name));
  if (existing) return orv_util::err(OpError(ResponseError::UsernameAlreadyExists));
  auto account = ORV_TRY_DB(create_user(std::move(tmpl), tx.db()));
  // Runs in the same transaction, so a change of the registration code stands only if the account
  // is stored as well.
  ORV_TRY_DB(app_settings::maybe_cycle_registration_code(tx.db()));
  ORV_TRY_DB(tx.commit());
  return account;
}

DbStatus maybe_create_reserved_users(const DatabaseConnection& db, const std::filesystem::path& password_file) {
  std::lock_guard lock(creation_mutex());
  struct Missing {
    std::string_view name;
    std::filesystem::path file;
    std::string password;
  };
  // Only absent accounts are collected. If admin exists and guest does not, only guest's password
  // is fetched and admin's file stays untouched.
  std::vector<Missing> missing;
  for (std::string_view name : {"admin", "guest"}) {
    auto existing = ORV_TRY(get_user_by_name_from_db(db, name));
    if (!existing) missing.push_back({name, name == "admin" ? password_file : guest_password_file(password_file), {}});
  }
  // The usual case on later starts: both accounts exist, so no password file is read or written.
  if (missing.empty()) return orv_util::Ok{};
  // Each account its own password; none is created unless all can be had.
  bool from_file = false;
  for (auto& m : missing) {
    auto password = reserved_account_password(m.file);
    if (!password) return orv_util::err(orv_entity::DbErr::custom(std::move(password).error()));
    m.password = std::move(password->text);
    from_file = from_file || password->from_file;
  }
  // The accounts and their "create account" events are stored together.
  auto tx = ORV_TRY(db.begin());
  for (const auto& m : missing)
    ORV_TRY(create_user(
        m.name == "admin" ? generate_admin_user_model(m.password) : generate_guest_user_model(m.password), tx.db()));
  // The notice below follows the commit, so it cannot announce accounts that were not stored.
  ORV_TRY(tx.commit());
  if (from_file) {
    // Shown once whatever the log level, the only way to learn the passwords:
    // by the error logger, or straight to standard error when it is quieter.
    const std::string line = "Reserved accounts created with generated passwords: read them from " +
                             shown(password_file) + " and " + shown(guest_password_file(password_file));
    if (ORV_LOG->should_log(spdlog::level::err)) {
      ORV_LOG->error("{}", line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
  }
  return orv_util::Ok{};
}

// Gives guest a password of its own when the one in admin's file also opens the guest account. The
// plain text from the file is needed because check_password compares a password with a hash. A
// missing or unreadable file, a guest account without a hash or a failed check ends the work
// quietly.
void separate_guest_password(const DatabaseConnection& db, const std::filesystem::path& password_file) {
  auto admin_password = read_first_line(password_file);
  if (!admin_password || !*admin_password) return;
  auto guest = get_user_by_name_from_db(db, "guest");
  if (!guest || !*guest || !(*guest)->password_hash) return;
  auto same = orv_util::password::check_password(**admin_password, *(*guest)->password_hash);
  if (!same || !*same) return;
  const auto file = guest_password_file(password_file);
  // The file first: a password that was stored but never written is lost.
  auto fresh = generate_password_file(file);
  if (!fresh) {
    ORV_LOG->error("Cannot use {}: {}", shown(file), fresh.error());
    return;
  }
  // ChangedPassword goes through the job queue, as for every new password;
  // the hook has none, so one runs for this change alone.
  auto queue = std::make_shared<jobs::Queue>();
  auto config = jobs::configure(jobs::WorkerConfig{});
  config.set_workers("default", 1);
  queue->start(std::move(config), jobs::JobState::make("JobState", db));
  auto stored = info::update_user_password(db, "guest", *fresh, queue);
  // The queue is stopped before the result is looked at, so it does not keep running after a
  // failure.
  queue->stop();
  // The new file then stays on disk. As long as guest still has the shared password, the next
  // start finds the match again and tries with another fresh password.
  if (!stored) {
    ORV_LOG->error("Error changing the password of account guest: {}", stored.error().debug());
    return;
  }
  ORV_LOG->warn("Account guest had the administrator's password; its new password is in {}", shown(file));
}

}  // namespace orv_app_lib::db::user

namespace orv_app_lib::db::user::permissions {

using orv_entity::user_permissions::Column;
using PermModel = orv_entity::user_permissions::Model;

// The creating callback loads the account first, because the initial flags depend on its role. An
// unknown user id therefore ends in "no user found" and no row is made. Both callbacks use the
// connection handed to them and not the outer one, so that they work on whatever connection the
// helper chooses.
DbResult<PermModel> get_or_create_user_permissions(const DatabaseConnection& db, std::int32_t user_id) {
  return detail::get_or_create<PermModel>(
      db, [&](const DatabaseConnection& c) { return detail::first_by<PermModel>(c, "user_id", user_id); },
      [&](const DatabaseConnection& c) -> DbResult<PermModel> {
        auto account = ORV_TRY(get_user_by_id_from_db(c, user_id));
        if (!account) return orv_util::err(orv_entity::DbErr::custom("no user found"));
        return create_user_permissions(c, *account);
      });
}

// All six flags start with the same value: true for an administrator, false for anyone else.
DbResult<PermModel> create_user_permissions(const DatabaseConnection& db, const UserModel& account) {
  const bool admin = orv_entity::user::is_admin(account.role);
  orv_entity::user_permissions::ActiveModel am;
  am.set(Column::UserId, account.id);
  for (Column c : {Column::CanUpdateApplication, Column::CanModifyHubDatetime, Column::CanDeleteRecipeLogs,
                   Column::CanDownloadRecipeLogs, Column::CanModifyRecipes, Column::CanModifyLibraries})
    am.set(c, admin);
  return orv_entity::insert(db, am);
}

// The row is created first if need be, so the update has something to act on. An absent optional
// leaves the stored flag alone: a request holding only can_modify_recipes = false changes that one
// flag and keeps the other five.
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

DbResult<std::optional<SettingsModel>> get_user_settings_from_db(const DatabaseConnection& db, std::int32_t user_id) {
  return detail::first_by<SettingsModel>(db, "user_id", user_id);
}

// Only the user id is set; the other columns are left unset in the insert.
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
