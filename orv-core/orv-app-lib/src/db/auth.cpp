/*
 * Decides whether a login is let in and keeps the failed-login bookkeeping that later decisions
 * read. authenticate_full runs the path: find the name, take the account's turn, read the row
 * again, check lock state, password and expiry in that order, then record the outcome. Count,
 * lockout start and audit event are written in one transaction, so they agree. The checks for
 * registration codes and new passwords only read.
 */
#include "orv_app_lib/db/auth.hpp"

#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/check.hpp"
#include "orv_util/concurrent_map.hpp"
#include "orv_util/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

__extension__ typedef __int128 i128;

namespace orv_app_lib::db::user::auth {

using log_event::user::UserLogEvent;
using log_event::user::UserLogEventType;
using orv_entity::Timestamp;
using orv_entity::user::Column;

namespace {
// Time sums are done in 128 bits because a signed 64-bit nanosecond count overflows after about
// 106,751 days, which a large expiry setting could exceed.
constexpr i128 kNsPerSecond = 1'000'000'000;

i128 ns(Timestamp t) { return t.time_since_epoch().count(); }

// Logins of one account take turns: from reading the account to the end of
// the bookkeeping. Accounts are few, so the locks stay.
std::shared_ptr<std::mutex> account_lock(std::int32_t id) {
  static orv_util::ConcurrentMap<std::int32_t, std::shared_ptr<std::mutex>> locks;
  return *locks.get_or_insert(id, [] { return std::make_shared<std::mutex>(); });
}

// An unknown name is checked against this hash, so it costs what a known one
// does: the production count, whatever count new hashes are made with. No
// derivation gives its all-zero key.
const std::string& dummy_hash() {
  static const std::string hash = "pbkdf2:sha256:" + std::to_string(orv_util::password::kIterations) + "$" +
                                  orv_util::password::random_alphanumeric(16) + "$" + std::string(64, '0');
  return hash;
}

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 under a key drawn once per process.
Digest keyed_digest(std::string_view text) {
  // Drawn on the first call and kept, so digests can be compared only within one run of the
  // process and must not be stored.
  static const auto key = [] {
    std::array<unsigned char, 32> k{};
    ORV_CHECK(RAND_bytes(k.data(), static_cast<int>(k.size())) == 1, "secure random generator failed");
    return k;
  }();
  Digest out{};
  unsigned int length = 0;
  static const unsigned char nothing = 0;
  // An empty view may hold a null pointer, so HMAC is given a real address with length zero.
  const auto* data = text.empty() ? &nothing : reinterpret_cast<const unsigned char*>(text.data());
  ORV_CHECK(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, text.size(), out.data(), &length) &&
                length == out.size(),
            "HMAC-SHA256 failed");
  return out;
}
}  // namespace

// The locked flag refuses at any time; the timed lockout applies only when both a start and a
// window length are set. Here a true flag means the login may go on.
Verdict user_can_login(const orv_entity::user::Model& a, const orv_entity::app_settings::Model& p,
                       std::optional<Timestamp> now) {
  if (a.locked == true) return {false, ResponseError::UserAccountLocked};
  if (!a.failed_login_lockout_start || !p.failed_login_lockout_min) return {true, std::nullopt};
  i128 elapsed = ns(now.value_or(timestamp())) - ns(*a.failed_login_lockout_start);
  // A start in the future (the clock was set back) counts its distance too,
  // so no lockout lasts longer than two windows.
  if (elapsed < 0) elapsed = -elapsed;
  // With 15 minutes the window is 15 * 60 * 1,000,000,000 = 900,000,000,000 ns: 899 seconds after
  // the start is refused, exactly 900 is let through.
  const i128 window = i128{*p.failed_login_lockout_min} * 60 * kNsPerSecond;
  if (elapsed < window) return {false, ResponseError::UserAccountLocked};
  return {true, std::nullopt};
}

// The flag has the opposite sense to user_can_login: true means refuse. Without an update time or
// an expiration setting a password does not expire.
Verdict password_has_expired(const orv_entity::user::Model& a, const orv_entity::app_settings::Model& p,
                             std::optional<Timestamp> now) {
  if (!a.password_last_updated || !p.password_expiration_days) return {false, std::nullopt};
  // For 90 days the limit lies 7,776,000 seconds after the last update; that very instant is still
  // accepted, one nanosecond later is not.
  const i128 expiry = ns(*a.password_last_updated) + i128{*p.password_expiration_days} * 86'400 * kNsPerSecond;
  if (ns(now.value_or(timestamp())) > expiry) return {true, ResponseError::PasswordExpired};
  return {false, std::nullopt};
}

// Ok means only that the failure was recorded; the caller still has to return InvalidPassword
// itself.
OpStatus handle_failed_login(const orv_entity::user::Model& account, const orv_entity::app_settings::Model& policy,
                             const orv_entity::DatabaseConnection& db) {
  std::int32_t count = 0;
  UserLogEventType kind = UserLogEventType::FailedLoginAttempt;
  std::string detail;
  {
    // Read and write the count under the database's write lock, so parallel
    // wrong guesses each count.
    auto tx = ORV_TRY_DB(db.begin());
    auto fresh = ORV_TRY_DB(get_user_by_id_from_db(tx.db(), account.id));
    // If the row has vanished since the caller read it, the caller's copy stands in for it.
    const auto& current = fresh ? *fresh : account;
    count = current.failed_login_count.value_or(0) + 1;
    auto am = orv_entity::user::ActiveModel::from_model(current);
    am.set(Column::FailedLoginCount, count);
    if (const auto& allowed = policy.allowed_failed_login_attempts) {
      // With 3 allowed attempts, the third wrong guess gives count 3: the stored count goes back
      // to 0 and the lockout starts now. After the window, counting therefore begins again at 1
      // instead of locking on the next slip.
      if (count >= *allowed) {
        am.set(Column::FailedLoginCount, 0);
        am.set(Column::FailedLoginLockoutStart, timestamp());
        kind = UserLogEventType::AllowedLoginAttemptsExceeded;
      }
      // Uses the local count, not the column just reset, so the locking attempt reads "failed
      // login 3 of 3 allowed attempts".
      detail = "failed login " + std::to_string(count) + " of " + std::to_string(*allowed) + " allowed attempts";
    } else {
      detail = "failed login " + std::to_string(count);
    }
    ORV_TRY_DB(orv_entity::update(tx.db(), am));
    // Stored with the count it records, or refused with it.
    ORV_TRY_DB((UserLogEvent{account.id, kind, std::move(detail)}.log(tx.db())));
    ORV_TRY_DB(tx.commit());
  }
  return orv_util::Ok{};
}

// Clears both the count and the lockout start, so earlier slips do not add to later ones. The
// account passed in should be the row read under the account's lock, as authenticate_full does.
OpStatus handle_successful_login(const orv_entity::user::Model& account, const orv_entity::DatabaseConnection& db) {
  auto am = orv_entity::user::ActiveModel::from_model(account);
  am.set(Column::FailedLoginCount, 0);
  am.set(Column::FailedLoginLockoutStart, std::nullopt);
  // Stored with the reset it records, or refused with it.
  auto tx = ORV_TRY_DB(db.begin());
  ORV_TRY_DB(orv_entity::update(tx.db(), am));
  ORV_TRY_DB((UserLogEvent{account.id, UserLogEventType::Login, std::nullopt}.log(tx.db())));
  ORV_TRY_DB(tx.commit());
  return orv_util::Ok{};
}

OpResult<LoginResult> authenticate_full(const orv_entity::DatabaseConnection& db, std::string_view name,
                                        std::string_view password) {
  auto found = ORV_TRY_DB(get_user_by_name_from_db(db, name));
  if (!found) {
    (void)orv_util::password::check_password(password, dummy_hash());
    return orv_util::err(db_error(orv_entity::DbErr::not_found("User not found.")));
  }
  // Declared before the guard, so the shared pointer outlives it and the mutex is still there when
  // the guard unlocks.
  const auto turn = account_lock(found->id);
  std::lock_guard held(*turn);
  // Read again in turn: the row carries the bookkeeping of the logins before.
  auto fresh = ORV_TRY_DB(get_user_by_id_from_db(db, found->id));
  if (!fresh) return orv_util::err(db_error(orv_entity::DbErr::not_found("User not found.")));
  auto account = std::move(*fresh);
  // Fetched before any verdict, so a failure to load or create these rows ends the login before a
  // count or event is written.
  auto settings_row = ORV_TRY_DB(settings::get_or_create_user_settings(db, account.id));
  auto permissions_row = ORV_TRY_DB(permissions::get_or_create_user_permissions(db, account.id));
  auto policy = ORV_TRY_DB(app_settings::get_or_create_app_settings(db));

  // Comes before the password check: a locked account gets the same answer for a right or wrong
  // password, and guesses during a lockout are not counted.
  if (!user_can_login(account, policy).flag) return orv_util::err(OpError(ResponseError::UserAccountLocked));
  if (!account.password_hash) return orv_util::err(db_error(orv_entity::DbErr::not_found("User password not set.")));
  auto matches = orv_util::password::check_password(password, *account.password_hash);
  if (!matches) return orv_util::err(hasher_error(matches.error()));
  if (!*matches) {
    ORV_TRY(handle_failed_login(account, policy, db));
    return orv_util::err(OpError(ResponseError::InvalidPassword));
  }
  // Only a caller who gave the right password learns that it has expired. This return skips the
  // success bookkeeping, so the failed count stays and no Login event is written.
  if (password_has_expired(account, policy).flag) return orv_util::err(OpError(ResponseError::PasswordExpired));
  ORV_TRY(handle_successful_login(account, db));
  return LoginResult{std::move(account), std::move(settings_row), std::move(permissions_row)};
}

// A failed read, a missing row and an unset code all answer false, so registration stays shut
// without a stored code.
bool is_valid_registration_code(const orv_entity::DatabaseConnection& db, std::string_view code) {
  auto row = app_settings::get_app_settings_from_db(db);
  if (!row || !*row || !(*row)->registration_code) return false;
  // Digests of equal length, so the time taken tells nothing of the code's length.
  const auto stored = keyed_digest(*(*row)->registration_code);
  const auto given = keyed_digest(code);
  return CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

// Has three outcomes: an error when the check could not be made, a PasswordError when the password
// is refused, and an empty optional when it is acceptable.
OpResult<std::optional<web::request::password::PasswordError>> is_valid_new_password(
    const orv_entity::DatabaseConnection& db, std::string_view name, std::string_view password,
    std::string_view confirmation) {
  using web::request::password::PasswordError;
  // The rules that need no database run first, so a password they refuse costs neither a query nor
  // a hash derivation.
  if (auto policy = web::request::password::is_acceptable_password(password, confirmation); !policy)
    return std::optional<PasswordError>(policy.error());
  auto account = ORV_TRY_DB(get_user_by_name_from_db(db, name));
  if (!account) return orv_util::err(OpError(ResponseError::InvalidRequestContent));
  // An account without a hash has no previous password to compare with, so the rules above are
  // enough.
  if (!account->password_hash) return std::optional<PasswordError>();
  auto same = orv_util::password::check_password(password, *account->password_hash);
  if (!same) return orv_util::err(hasher_error(same.error()));
  if (*same) return std::optional<PasswordError>(PasswordError::SameAsPrevious);
  return std::optional<PasswordError>();
}

}  // namespace orv_app_lib::db::user::auth
