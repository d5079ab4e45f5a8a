/*
 * Stores user and system log events as rows of one table and carries them through job payloads as
 * JSON. to_payload writes an event as an object with a single key, from_payload checks and
 * rebuilds it, and the job runners insert the result with the time it was queued. Both event types
 * offer to_model and log, which lets LogEvent dispatch over its variant. The batch runner tries
 * one transaction for all events and falls back to separate inserts when that transaction is lost
 * for a reason other than storage.
 */
#include "orv_app_lib/db/log_event.hpp"

#include <array>

#include "common/json/json.hpp"
#include "orv_entity/crud.hpp"

namespace orv_app_lib::db::log_event {

using orv_entity::log_event::Column;

namespace user {
namespace {
// name is the spelling used in job payloads, text the one stored in the event column.
struct Kind {
  std::string_view name, text;
};
// An entry's position is its enumerator's value, so a new kind must take the same place here and
// in UserLogEventType. After a change to a name, payloads still queued under the old one fail as
// unknown variants.
constexpr std::array<Kind, kUserKinds> kinds{{
    {"CreateAccount", "create account"},
    {"ChangedPassword", "changed password"},
    {"PasswordUpdateRequested", "password update requested"},
    {"PasswordUpdateGranted", "password update granted"},
    {"PasswordUpdateRevoked", "password update revoked"},
    {"Login", "login"},
    {"FailedLoginAttempt", "failed login attempt"},
    {"AllowedLoginAttemptsExceeded", "allowed login attempts exceeded"},
    {"Logout", "logout"},
    {"ChangedRole", "changed role"},
    {"AccountLocked", "account locked"},
    {"ChangedSystemDatetime", "changed system datetime"},
    {"ShutdownSystem", "shutdown system"},
    {"PermissionsModified", "permissions modified"},
    {"ModifiedPermissions", "modified permissions"},
    {"UploadedLibrary", "uploaded library"},
    {"DeletedLibraries", "deleted libraries"},
    {"CreatedSetup", "created setup"},
    {"ModifiedSetup", "modified setup"},
    {"DeleteSetup", "delete setup"},
    {"UploadedSetup", "uploaded setup"},
    {"CreatedRecipe", "created recipe"},
    {"ModifiedRecipe", "modified recipe"},
    {"DeleteRecipe", "delete recipe"},
    {"UploadedRecipe", "uploaded recipe"},
    {"QueuedRecipe", "queued recipe"},
    {"StartedRecipe", "started recipe"},
    {"ResumedRecipe", "resumed recipe"},
    {"PausedRecipe", "paused recipe"},
    {"EstoppedRecipe", "estopped recipe"},
    {"KilledRecipe", "killed recipe"},
    {"DownloadedRecipeLogs", "downloaded recipe logs"},
    {"DeletedRecipeLogs", "deleted recipe logs"},
    {"PurgedSystemLogs", "purged system logs"},
    {"UpdatedAppliation", "updated application"},
}};
}  // namespace

std::string_view to_string(UserLogEventType k) { return kinds[static_cast<std::size_t>(k)].text; }
std::string_view name(UserLogEventType k) { return kinds[static_cast<std::size_t>(k)].name; }
// An exact, case-sensitive search whose index becomes the enumerator: "Login" is the sixth entry
// and gives the value 5.
std::optional<UserLogEventType> user_kind_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i].name == n) return static_cast<UserLogEventType>(i);
  return std::nullopt;
}

orv_entity::log_event::ActiveModel UserLogEvent::to_model(std::optional<orv_entity::Timestamp> at) const {
  const auto now = at.value_or(timestamp());
  orv_entity::log_event::ActiveModel am;
  // Kind separates the two sources within the shared table: 0 for user events, 1 for system
  // events.
  am.set(Column::Kind, std::uint8_t{0});
  am.set(Column::Event, std::string(to_string(kind)));
  am.set(Column::Detail, detail);
  am.set(Column::Timestamp, now);
  am.set(Column::UserId, user_id);
  return am;
}

orv_entity::DbResult<orv_entity::log_event::Model> UserLogEvent::log(const orv_entity::DatabaseConnection& db,
                                                                     std::optional<orv_entity::Timestamp> at) const {
  return orv_entity::insert(db, to_model(at));
}

}  // namespace user

namespace system {
namespace {
// Both arrays are indexed by SystemLogEventType. An entry added to one needs its partner in the
// other and an enumerator at the same position.
constexpr std::string_view names[] = {"RecipeCompleted", "RecipeFailed", "TimeSyncedFromServer"};
constexpr std::string_view texts[] = {"recipe completed", "recipe failed", "system datetime synced from server"};
}  // namespace

std::string_view to_string(SystemLogEventType k) { return texts[static_cast<std::size_t>(k)]; }
std::string_view name(SystemLogEventType k) { return names[static_cast<std::size_t>(k)]; }
std::optional<SystemLogEventType> system_kind_from_name(std::string_view n) {
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == n) return static_cast<SystemLogEventType>(i);
  return std::nullopt;
}

orv_entity::log_event::ActiveModel SystemLogEvent::to_model(std::optional<orv_entity::Timestamp> at) const {
  const auto now = at.value_or(timestamp());
  orv_entity::log_event::ActiveModel am;
  am.set(Column::Kind, std::uint8_t{1});
  am.set(Column::Event, std::string(to_string(kind)));
  am.set(Column::Detail, detail);
  am.set(Column::Timestamp, now);
  // No account stands behind a system event, so the row names no user.
  am.set(Column::UserId, std::nullopt);
  return am;
}

orv_entity::DbResult<orv_entity::log_event::Model> SystemLogEvent::log(const orv_entity::DatabaseConnection& db,
                                                                       std::optional<orv_entity::Timestamp> at) const {
  return orv_entity::insert(db, to_model(at));
}

}  // namespace system

OpStatus LogEvent::log(const orv_entity::DatabaseConnection& db, std::optional<orv_entity::Timestamp> at) const {
  // std::visit needs the same result type from both alternatives, so the two log methods must keep
  // matching signatures.
  auto r = std::visit([&](const auto& e) { return e.log(db, at); }, event);
  if (!r) return orv_util::err(db_error(std::move(r).error()));
  return orv_util::Ok{};
}

// A login of user 7 without detail has the form
// {"User":{"detail":null,"kind":"Login","user_id":7}}. from_payload expects this shape, so the
// keys on both sides must change together.
std::string LogEvent::to_payload() const {
  using common::json::Json;
  Json out;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Keys in ascending order.
        Json inner;
        inner["detail"] = e.detail ? Json(*e.detail) : Json(nullptr);
        if constexpr (std::is_same_v<T, user::UserLogEvent>) {
          inner["kind"] = user::name(e.kind);
          inner["user_id"] = e.user_id;
        } else {
          inner["kind"] = system::name(e.kind);
        }
        out[std::is_same_v<T, user::UserLogEvent> ? "User" : "System"] = std::move(inner);
      },
      event);
  return common::json::dump(out);
}

orv_util::Result<LogEvent, std::string> LogEvent::from_payload(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return orv_util::err(std::string("invalid JSON"));
  const auto& j = *parsed;
  if (!j.is_object() || j.size() != 1)
    return orv_util::err(std::string("expected an object with the single key User or System"));
  // Not a binding to *j.items().begin(): that refers into a temporary iterator.
  const std::string key = j.begin().key();
  const auto& inner = j.begin().value();
  if (!inner.is_object()) return orv_util::err("invalid type for " + key);
  std::optional<std::string> detail;
  // A missing detail and a null one both mean no detail; other values that are not strings are
  // refused.
  if (auto d = inner.find("detail"); d != inner.end() && !d->is_null()) {
    if (!d->is_string()) return orv_util::err(std::string("invalid type for detail"));
    detail = d->get<std::string>();
  }
  auto k = inner.find("kind");
  if (k == inner.end()) return orv_util::err(std::string("missing field `kind`"));
  if (!k->is_string()) return orv_util::err(std::string("invalid type for kind"));
  const auto kind_name = k->get<std::string>();
  if (key == "User") {
    auto u = inner.find("user_id");
    if (u == inner.end()) return orv_util::err(std::string("missing field `user_id`"));
    // Unsigned values are compared as unsigned 64-bit numbers first: 18446744073709551615 read as
    // a signed one would become -1 and pass the range test.
    if (!u->is_number_integer() || (u->is_number_unsigned() && u->get<std::uint64_t>() > INT32_MAX) ||
        (!u->is_number_unsigned() && (u->get<std::int64_t>() < INT32_MIN || u->get<std::int64_t>() > INT32_MAX)))
      return orv_util::err(std::string("invalid value for user_id"));
    auto kind = user::user_kind_from_name(kind_name);
    if (!kind) return orv_util::err("unknown variant `" + kind_name + "`");
    return LogEvent{user::UserLogEvent{static_cast<std::int32_t>(u->get<std::int64_t>()), *kind, std::move(detail)}};
  }
  if (key == "System") {
    // Only kind and detail are read for a system event; a user_id beside them is ignored rather
    // than refused.
    auto kind = system::system_kind_from_name(kind_name);
    if (!kind) return orv_util::err("unknown variant `" + kind_name + "`");
    return LogEvent{system::SystemLogEvent{*kind, std::move(detail)}};
  }
  return orv_util::err("unknown variant `" + key + "`");
}

namespace {

// The failure with the error's debug text. A storage failure (a lock held
// past the wait among them) waits for the database rather than being
// retried and dropped.
jobs::JobFailure failure_of(const OpError& e) {
  // An error that carries no database error leaves d null, and the failure is then not marked as
  // one of storage.
  const auto* d = db_err(e);
  return jobs::JobFailure(e.debug(), d && d->storage());
}

}  // namespace

// The row is stamped with queued_at, not with the time of the run, so a delayed job still records
// when its event was queued. An unreadable payload fails before the database is touched.
jobs::JobStatus run_log_event_job(std::string_view payload, const orv_entity::DatabaseConnection& db,
                                  orv_entity::Timestamp queued_at) {
  auto ev = LogEvent::from_payload(payload);
  if (!ev) return orv_util::err(jobs::JobFailure(std::move(ev).error()));
  auto r = ev->log(db, queued_at);
  if (!r) return orv_util::err(failure_of(r.error()));
  return orv_util::Ok{};
}

// Returns one status per event, at the event's own index. All payloads are parsed before the
// transaction opens, so an unreadable one takes no part in it: with three events and the second
// malformed, out[1] holds the parse error while the other two are inserted.
std::vector<jobs::JobStatus> run_log_event_jobs(const std::vector<QueuedLogEvent>& events,
                                                const orv_entity::DatabaseConnection& db) {
  std::vector<jobs::JobStatus> out(events.size(), orv_util::Ok{});
  std::vector<std::optional<LogEvent>> parsed(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    auto ev = LogEvent::from_payload(events[i].payload);
    if (ev)
      parsed[i] = std::move(ev).value();
    else
      out[i] = orv_util::err(jobs::JobFailure(std::move(ev).error()));
  }
  // A refused row (say, of an account deleted since) fails only its own
  // statement; the transaction goes on with the others. When the storage
  // fails, nothing of it is stored and every event waits for the storage.
  std::optional<orv_entity::DbErr> storage;
  if (auto tx = db.begin()) {
    bool held = true;
    for (size_t i = 0; i < events.size() && held; ++i) {
      if (!parsed[i]) continue;
      auto r = parsed[i]->log(tx->db(), events[i].queued_at);
      if (!r) {
        out[i] = orv_util::err(failure_of(r.error()));
        // A refused row may leave the transaction active or end it. The loop goes on only in the
        // first case, and only a storage error that ended it is remembered for the events as a
        // whole.
        held = tx->active();
        if (const auto* d = db_err(r.error()); !held && d && d->storage()) storage = *d;
      }
    }
    if (held) {
      // The statuses gathered so far count only once the commit succeeds. A failed commit leads to
      // one of the two paths below, depending on whether storage was the cause.
      auto committed = tx->commit();
      if (committed) return out;
      if (committed.error().storage()) storage = committed.error();
    }
  } else if (tx.error().storage()) {
    storage = tx.error();
  }
  if (storage) {
    // Overwrites the status of each parsed event, including those marked as done or refused, since
    // none of the rows was kept. Events with an unreadable payload keep their parse error, as
    // waiting would not help them.
    for (size_t i = 0; i < events.size(); ++i)
      if (parsed[i]) out[i] = orv_util::err(failure_of(db_error(*storage)));
    return out;
  }
  // The transaction did not hold: each event on its own.
  for (size_t i = 0; i < events.size(); ++i) {
    if (!parsed[i]) continue;
    auto r = parsed[i]->log(db, events[i].queued_at);
    // Replaces whatever the lost transaction left in out, so a success recorded there does not
    // survive without its row.
    out[i] = r ? jobs::JobStatus(orv_util::Ok{}) : orv_util::err(failure_of(r.error()));
  }
  return out;
}

}  // namespace orv_app_lib::db::log_event
