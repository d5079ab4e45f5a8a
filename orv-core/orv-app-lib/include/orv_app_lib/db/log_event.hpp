#pragma once
// Audit events: user and system kinds, their rows, storing them directly or
// through the job "LogEventJob".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_entity/log_event_table.hpp"

namespace orv_app_lib::db::log_event {

namespace user {

enum class UserLogEventType : std::uint8_t {
  CreateAccount,
  ChangedPassword,
  PasswordUpdateRequested,
  PasswordUpdateGranted,
  PasswordUpdateRevoked,
  Login,
  FailedLoginAttempt,
  AllowedLoginAttemptsExceeded,
  Logout,
  ChangedRole,
  AccountLocked,
  ChangedSystemDatetime,
  ShutdownSystem,
  PermissionsModified,
  ModifiedPermissions,
  UploadedLibrary,
  DeletedLibraries,
  CreatedSetup,
  ModifiedSetup,
  DeleteSetup,
  UploadedSetup,
  CreatedRecipe,
  ModifiedRecipe,
  DeleteRecipe,
  UploadedRecipe,
  QueuedRecipe,
  StartedRecipe,
  ResumedRecipe,
  PausedRecipe,
  EstoppedRecipe,
  KilledRecipe,
  DownloadedRecipeLogs,
  DeletedRecipeLogs,
  PurgedSystemLogs,
  UpdatedAppliation,
};
inline constexpr std::size_t kUserKinds = 35;

// The event text, also the display text ("create account").
std::string_view to_string(UserLogEventType k);
// The kind's name as the job payload writes it ("CreateAccount").
std::string_view name(UserLogEventType k);
std::optional<UserLogEventType> user_kind_from_name(std::string_view name);

struct UserLogEvent {
  std::int32_t user_id = 0;
  UserLogEventType kind{};
  std::optional<std::string> detail;

  // The row's time is `at`, else now.
  orv_entity::log_event::ActiveModel to_model(std::optional<orv_entity::Timestamp> at = std::nullopt) const;
  orv_entity::DbResult<orv_entity::log_event::Model> log(const orv_entity::DatabaseConnection& db,
                                                         std::optional<orv_entity::Timestamp> at = std::nullopt) const;
};

}  // namespace user

namespace system {

enum class SystemLogEventType : std::uint8_t { RecipeCompleted, RecipeFailed, TimeSyncedFromServer };

std::string_view to_string(SystemLogEventType k);
std::string_view name(SystemLogEventType k);
std::optional<SystemLogEventType> system_kind_from_name(std::string_view name);

struct SystemLogEvent {
  SystemLogEventType kind{};
  std::optional<std::string> detail;

  // The row's time is `at`, else now.
  orv_entity::log_event::ActiveModel to_model(std::optional<orv_entity::Timestamp> at = std::nullopt) const;
  orv_entity::DbResult<orv_entity::log_event::Model> log(const orv_entity::DatabaseConnection& db,
                                                         std::optional<orv_entity::Timestamp> at = std::nullopt) const;
};

}  // namespace system

// Either family of event; the unit a handler collects and a job carries.
struct LogEvent {
  std::variant<user::UserLogEvent, system::SystemLogEvent> event;

  OpStatus log(const orv_entity::DatabaseConnection& db, std::optional<orv_entity::Timestamp> at = std::nullopt) const;

  // Job payload: {"User": {"user_id", "kind", "detail"}} or {"System": {"kind", "detail"}}.
  std::string to_payload() const;
  static orv_util::Result<LogEvent, std::string> from_payload(std::string_view text);
};

inline constexpr std::string_view kLogEventJob = "LogEventJob";

// The job's run: reads the payload and stores the event with the time it was
// queued; the failure text is the error's debug text, a storage failure
// marked as one.
jobs::JobStatus run_log_event_job(std::string_view payload, const orv_entity::DatabaseConnection& db,
                                  orv_entity::Timestamp queued_at);

struct QueuedLogEvent {
  std::string_view payload;
  orv_entity::Timestamp queued_at;
};

// Many job runs at once: the readable events are stored in one transaction,
// where a refused row fails alone; when the transaction itself fails, each
// is stored on its own. One status per event, in order.
std::vector<jobs::JobStatus> run_log_event_jobs(const std::vector<QueuedLogEvent>& events,
                                                const orv_entity::DatabaseConnection& db);

}  // namespace orv_app_lib::db::log_event
