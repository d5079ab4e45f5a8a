#pragma once
// Account changes by an administrator, new passwords and the reset of the
// administrator's password. Events are handed to the job queue before the
// account is written.

#include <deque>
#include <filesystem>
#include <optional>

#include "orv_app_lib/db/error.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/data_row.hpp"
#include "orv_entity/user.hpp"

namespace orv_app_lib::db::user::info {

// The fields of an account-change request are the web layer's.
using web::users::user_info::UserInfo;

// Sets the slots the request changes; the events describing the change, in order.
std::deque<log_event::LogEvent> update_user_model(const UserInfo& request, orv_entity::user::ActiveModel& am);

// Events go to the job queue as "LogEventJob"; without a queue, or when it has
// stopped, the change is still stored and each event is logged as lost.
using jobs::QueueHandle;

// `LeaveOut`: the change is stored and its events are left out on purpose
// (the caller bounds how many it records), without a line each.
enum class Audit : std::uint8_t { Record, LeaveOut };

OpResult<orv_entity::user::Model> update_user(const orv_entity::DatabaseConnection& db, const UserInfo& request,
                                              std::int32_t id, const std::optional<QueueHandle>& queue,
                                              Audit audit = Audit::Record);
OpResult<orv_entity::user::Model> update_user_password(const orv_entity::DatabaseConnection& db, std::string_view name,
                                                       std::string_view password,
                                                       const std::optional<QueueHandle>& queue);
// Back to the reserved accounts' password (`reserved_account_password`).
OpResult<orv_entity::user::Model> reset_admin_password(const orv_entity::DatabaseConnection& db,
                                                       const std::filesystem::path& password_file,
                                                       const std::optional<QueueHandle>& queue);

}  // namespace orv_app_lib::db::user::info
