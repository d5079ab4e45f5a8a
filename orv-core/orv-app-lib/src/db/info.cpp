/*
 * Applies changes to an account and reports them as audit events. update_user_model edits the row
 * model in memory and collects the events; the update functions store the row and only then pass
 * the events to hand_over, which queues them. Events are thus built from the old values but sent
 * only for changes that were stored.
 */
#include "orv_app_lib/db/info.hpp"

#include "orv_app_lib/db/user.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/log.hpp"
#include "orv_util/password.hpp"
#include "orv_util/time.hpp"

ORV_LOG_TARGET("orv_app_lib::db");

namespace orv_app_lib::db::user::info {

using log_event::LogEvent;
using log_event::user::UserLogEvent;
using log_event::user::UserLogEventType;
using orv_entity::user::Column;

namespace {

const char* lock_word(bool locked) { return locked ? "locked" : "unlocked "; }
const char* role_word(std::uint8_t role) { return role == 2 ? "admin" : "standard user "; }

// Reads the value now in the model, so inside update_user_model it must be called before set to
// see the old one. Not set and NULL both come back as nullopt.
template <class T>
std::optional<T> current(const orv_entity::user::ActiveModel& am, Column c) {
  const auto& slot = am.get(c);
  if (slot.state == orv_entity::SlotState::NotSet || slot.value.is_null()) return std::nullopt;
  return orv_entity::detail::from_value<T>(slot.value);
}

// The change is stored by now: an event the queue cannot take is lost, and
// logged, but the change is still reported as stored.
void hand_over(const std::deque<LogEvent>& events, const std::optional<QueueHandle>& queue) {
  for (const auto& e : events) {
    // Both the optional and the handle inside it may be empty; in either case, or when push
    // refuses, control falls through to the error log.
    if (queue && *queue && (*queue)->push(std::string(jobs::kLogEventJob), e.to_payload())) continue;
    // Holds because this file puts nothing but UserLogEvent into these lists; another kind of
    // event would make std::get throw.
    const auto& u = std::get<UserLogEvent>(e.event);
    ORV_LOG->error("Audit event lost (job queue stopped): {} of account {}", log_event::user::name(u.kind), u.user_id);
  }
}

}  // namespace

// Needs a model made from a loaded row: the id and the old values are taken from it. Fields absent
// from the request change nothing.
std::deque<LogEvent> update_user_model(const UserInfo& r, orv_entity::user::ActiveModel& am) {
  std::deque<LogEvent> events;
  const std::int32_t uid = orv_entity::detail::from_value<std::int32_t>(am.get(Column::Id).value);
  auto push = [&](UserLogEventType k, std::optional<std::string> detail = std::nullopt) {
    events.push_back(LogEvent{UserLogEvent{uid, k, std::move(detail)}});
  };
  if (r.locked) {
    // Sending the state the account already has sets the column again but records no event.
    if (auto now = current<bool>(am, Column::Locked); now && *now != *r.locked)
      push(UserLogEventType::AccountLocked,
           std::string("account locked state changed from ") + lock_word(*now) + " to " + lock_word(*r.locked));
    am.set(Column::Locked, *r.locked);
  }
  if (r.password_update_requested) {
    // Only raising the request is an event; withdrawing it is stored without one.
    if (*r.password_update_requested) push(UserLogEventType::PasswordUpdateRequested);
    am.set(Column::PasswordUpdateRequested, *r.password_update_requested);
  }
  // Only a count of exactly 0 is acted on, as a reset that also ends a running lockout. Any other
  // number is ignored, so a request cannot raise the count.
  if (r.failed_login_count == 0) {
    am.set(Column::FailedLoginCount, 0);
    am.set(Column::FailedLoginLockoutStart, std::nullopt);
  }
  if (r.password_update_granted) {
    // Unlike the lock state and role, this is recorded even when the value is the same as before.
    push(*r.password_update_granted ? UserLogEventType::PasswordUpdateGranted
                                    : UserLogEventType::PasswordUpdateRevoked);
    am.set(Column::PasswordUpdateGranted, *r.password_update_granted);
  }
  if (r.role) {
    const auto name = current<std::string>(am, Column::Username);
    // A role sent for a reserved username is dropped without an error or event, while the other
    // fields of the request still apply.
    if (!name || !orv_entity::user::is_reserved_username(*name)) {
      if (auto now = current<std::uint8_t>(am, Column::Role); now && *now != *r.role)
        push(UserLogEventType::ChangedRole,
             std::string("changed role from from ") + role_word(*now) + " to " + role_word(*r.role));
      am.set(Column::Role, *r.role);
    }
  }
  return events;
}

OpResult<orv_entity::user::Model> update_user(const orv_entity::DatabaseConnection& db, const UserInfo& request,
                                              std::int32_t id, const std::optional<QueueHandle>& queue, Audit audit) {
  auto account = ORV_TRY_DB(get_user_by_id_from_db(db, id));
  if (!account)
    return orv_util::err(db_error(orv_entity::DbErr::not_found("user with id " + std::to_string(id) + " not found")));
  auto am = orv_entity::user::ActiveModel::from_model(*account);
  auto events = update_user_model(request, am);
  if (audit == Audit::LeaveOut) events.clear();
  // Compares the loaded role with the one in the edited model, not the one requested, so a role
  // dropped for a reserved username does not count as a demotion.
  const bool demoted = orv_entity::user::is_admin(account->role) &&
                       !orv_entity::user::is_admin(current<std::uint8_t>(am, Column::Role));
  // Written first, audited after: a failed update records nothing.
  if (!demoted) {
    auto stored = ORV_TRY_DB(orv_entity::update(db, am));
    hand_over(events, queue);
    return stored;
  }
  // A demoted administrator keeps none of the permission flags.
  auto tx = ORV_TRY_DB(db.begin());
  auto stored = ORV_TRY_DB(orv_entity::update(tx.db(), am));
  const permissions::PermissionsChange standard{false, false, false, false, false, false};
  ORV_TRY_DB(permissions::update_user_permissions(tx.db(), id, standard));
  ORV_TRY_DB(tx.commit());
  // Waits for the commit, because each step above may return early and its change would then have
  // no event to match.
  hand_over(events, queue);
  return stored;
}

// Hashes the text as given and applies no acceptance rules of its own.
OpResult<orv_entity::user::Model> update_user_password(const orv_entity::DatabaseConnection& db, std::string_view name,
                                                       std::string_view password,
                                                       const std::optional<QueueHandle>& queue) {
  auto account = ORV_TRY_DB(get_user_by_name_from_db(db, name));
  if (!account)
    return orv_util::err(
        db_error(orv_entity::DbErr::not_found("user with username '" + std::string(name) + "' not found")));
  auto am = orv_entity::user::ActiveModel::from_model(*account);
  am.set(Column::PasswordHash, orv_util::password::make_password_hash(password));
  // Restarts the period that password_has_expired measures.
  am.set(Column::PasswordLastUpdated, orv_util::time::now());
  // The new password settles the open request and uses up the grant, so another change needs a new
  // one where a grant is asked for.
  am.set(Column::PasswordUpdateRequested, false);
  am.set(Column::PasswordUpdateGranted, false);
  auto stored = ORV_TRY_DB(orv_entity::update(db, am));
  hand_over({LogEvent{UserLogEvent{account->id, UserLogEventType::ChangedPassword, std::nullopt}}}, queue);
  return stored;
}

// The account "admin" must already exist: it is not created here, and its absence comes back as
// the not-found error of update_user_password. If no password can be had from the file, nothing is
// written.
OpResult<orv_entity::user::Model> reset_admin_password(const orv_entity::DatabaseConnection& db,
                                                       const std::filesystem::path& password_file,
                                                       const std::optional<QueueHandle>& queue) {
  auto password = reserved_account_password(password_file);
  if (!password) return orv_util::err(OpError::generic(password.error()));
  return update_user_password(db, "admin", password->text, queue);
}

}  // namespace orv_app_lib::db::user::info
