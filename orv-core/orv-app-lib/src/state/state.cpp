/*
 * Serves the server's shared state: settings, status, event channels, and per-user setup, session
 * and recorded rows. Per-user calls copy the user's entry out of a map, creating it on first use,
 * and work through that copy after the map's lock is released. The copies act as handles on common
 * state: a timestamp written through one is read back through another. Settings and the audit
 * queue have their own mutexes and are handed out as shared pointers. Several methods that change
 * a setup stamp the session afterwards, and shutdown raises the stop flag before it ends any run.
 */
#include "orv_app_lib/state/state.hpp"

#include <atomic>
#include <mutex>

#include "common/json/json.hpp"
#include "common/json/text.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/lab_reports.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_app_lib/state/recipe/run_record.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_events/events.hpp"
#include "orv_events/request/messages.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"

ORV_LOG_TARGET("orv_app_lib::state::containers");

namespace orv_app_lib::state {

using orv_util::err;

struct AppStateInner {
  AppStateInner(std::size_t capacity, common::system::SystemSettings s)
      : settings(std::make_shared<const common::system::SystemSettings>(std::move(s))),
        status(std::make_shared<status::Status>()),
        channels(capacity) {}

  mutable std::mutex settings_m;  // guards the pointer, not the record
  std::shared_ptr<const common::system::SystemSettings> settings;
  std::shared_ptr<status::Status> status;
  orv_events::events::GlobalChannels channels;
  UsersAppState users;
  recordable::RecorableAppState recordables;
  // Raised by begin_stop(); nothing here lowers it again.
  std::atomic<bool> stopping{false};
  // Guards the audit_queue pointer, not the queue behind it.
  mutable std::mutex audit_m;
  std::shared_ptr<jobs::Queue> audit_queue;
  std::shared_ptr<LabReports> lab_reports = std::make_shared<LabReports>();
};

// A failure in the devices or the PID controllers drops the text built so far, so the caller gets
// a whole object or an error, never a partial one.
orv_util::Result<std::string, Error> UserAppState::to_live_stream() const {
  // Written part by part, without a tree of the whole: the recipe's answer
  // may be a large table.
  std::string out = "{\"devices\":";
  if (auto devices = setup_.devices().live_into(out); !devices) return err(error::to_error(devices.error()));
  out += ",\"recipe\":";
  out += setup_.recipe().to_live_text();
  out += ",\"user_params\":";
  setup_.user_params().live_into(out);
  auto pid = setup_.pid().to_live();
  if (!pid) return err(error::to_error(pid.error()));
  out += ",\"pid\":";
  common::json::dump_into(out, *pid);
  const auto stamp = session_.read([](const auto& s) { return s.session_timestamp; });
  out += ",\"session_timestamp\":";
  // A session that was never stamped is written as null, not as zero.
  out += stamp ? std::to_string(*stamp) : "null";
  out += '}';
  return out;
}

AppState::AppState(std::size_t capacity) : AppState(capacity, common::system::SystemSettings::read()) {}

AppState::AppState(std::size_t capacity, common::system::SystemSettings settings)
    : inner_(std::make_shared<AppStateInner>(capacity, std::move(settings))) {}

orv_events::events::GlobalChannels AppState::channels() const { return inner_->channels.clone(); }
std::shared_ptr<const common::system::SystemSettings> AppState::settings() const {
  std::lock_guard lock(inner_->settings_m);
  // The caller gets a snapshot: a later update swaps in a new record and leaves this one unchanged
  // for as long as it is held.
  return inner_->settings;
}

// Changes a private copy and then swaps the pointer, so readers see the old record or the new one,
// never a half-changed one. The lock is held throughout, so that two updates cannot overwrite each
// other's changes. For the same reason the callback must not call settings() or update_settings()
// on this state, since the mutex is not recursive. If the callback throws, the old record stays in
// place.
void AppState::update_settings(const std::function<void(common::system::SystemSettings&)>& change) const {
  std::lock_guard lock(inner_->settings_m);
  auto next = std::make_shared<common::system::SystemSettings>(*inner_->settings);
  change(*next);
  inner_->settings = std::move(next);
}
std::shared_ptr<status::Status> AppState::status() const { return inner_->status; }

// Copies the entries out, so callers can loop over users without holding the map's locks. Users
// added afterwards are missing from the result.
std::unordered_map<UserId, UserAppState> AppState::user() const {
  std::unordered_map<UserId, UserAppState> out;
  inner_->users.for_each([&](const UserId& k, const UserAppState& v) { out.emplace(k, v); });
  return out;
}

// Unlike user_state(), this never creates the user, so it can tell an unknown user from one with
// an empty state.
std::optional<UserAppState> AppState::find_user_state(const UserId& user_id) const {
  if (auto g = inner_->users.get(user_id)) return **g;  // the copy outlives the shard lock
  return std::nullopt;
}

void AppState::create_user_state(const UserId& user_id) const {
  inner_->users.try_insert(user_id, UserAppState::make());
}

UserAppState AppState::user_state(const UserId& user_id) const {
  // Two threads may both find the user missing. Going back to the lookup after the insert makes
  // both return the entry that is in the map, whichever thread put it there, and also covers an
  // entry removed in between.
  for (;;) {
    if (auto g = inner_->users.get(user_id)) return **g;  // the copy outlives the shard lock
    create_user_state(user_id);
  }
}

OrvSession AppState::session(const UserId& user_id) const { return user_state(user_id).session(); }

// Creates the user if needed, as the lookup goes through user_state(). Callers that change a setup
// call this after the change, so a new timestamp is not visible before the change it announces.
void AppState::timestamp_session(const UserId& user_id) const {
  auto s = session(user_id);
  const auto now = orv_util::time::timestamp_utc_millis();
  s.write([&](auto& r) { r.session_timestamp = now; });
}

// Empty until the session is first stamped; asking for it creates an unknown user.
std::optional<std::int64_t> AppState::get_session_timestamp(const UserId& user_id) const {
  return session(user_id).read([](const auto& r) { return r.session_timestamp; });
}

void AppState::begin_stop() const { inner_->stopping.store(true); }

bool AppState::stopping() const { return inner_->stopping.load(); }

void AppState::shutdown() const {
  // Set first: a queue holding a slot's turn now either started its process
  // before the kill below reaches that slot or sees the stop and starts none.
  begin_stop();
  // One snapshot of the settings serves the whole loop, so every run record is handled under the
  // same settings.
  const auto s = settings();
  // Works on a copy of the map, so no map lock is held while runs are being stopped.
  for (const auto& [id, u] : user()) {
    // The run is stopped before its record is marked as ended. Only a run with both a child and a
    // pid has a process to mark.
    recipe::stop_run(*this, id);
    // Ended by the server itself: nothing for the next start to end.
    if (const auto run = u.setup().recipe().run(); run.child && run.pid)
      recipe::run_record::ended(*s, id, static_cast<std::uint32_t>(*run.pid));
  }
}

void AppState::set_audit_queue(std::shared_ptr<jobs::Queue> queue) const {
  std::lock_guard lk(inner_->audit_m);
  inner_->audit_queue = std::move(queue);
}

// Null until a queue is set. The returned pointer keeps its queue alive even if another one
// replaces it meanwhile.
std::shared_ptr<jobs::Queue> AppState::audit_queue() const {
  std::lock_guard lk(inner_->audit_m);
  return inner_->audit_queue;
}

std::shared_ptr<LabReports> AppState::lab_reports() const { return inner_->lab_reports; }

Setup AppState::setup(const UserId& user_id) const { return user_state(user_id).setup(); }
orv_types::device::DeviceList AppState::get_device_list(const UserId& user_id) const {
  return setup(user_id).devices();
}
orv_types::container::ContainerList AppState::get_container_list(const UserId& user_id) const {
  return setup(user_id).containers();
}
orv_types::connection::ConnectionList AppState::get_connection_list(const UserId& user_id) const {
  return setup(user_id).connections();
}
orv_types::pid::PidControllerList AppState::get_pid_controller_list(const UserId& user_id) const {
  return setup(user_id).pid();
}
orv_param::ParamsList AppState::get_user_params(const UserId& user_id) const { return setup(user_id).user_params(); }
orv_param::StoredParamsList AppState::get_stored_user_params(const UserId& user_id) const {
  return setup(user_id).stored_user_params();
}
orv_param::StoredDeviceParamsList AppState::get_stored_device_params(const UserId& user_id) const {
  return setup(user_id).stored_device_params();
}

// Clears through a temporary handle, which works because the handle shares the stored setup.
void AppState::clear_setup(const UserId& user_id) const {
  setup(user_id).clear();
  timestamp_session(user_id);
}

// The preparation step runs first, before the device is taken out of the list. Both results are
// dropped, so the session is stamped even if no device was deleted.
void AppState::delete_device(const UserId& user_id, std::uint8_t device_id) const {
  (void)get_device_list(user_id).before_delete_device(device_id);
  (void)get_device_list(user_id).delete_device(device_id);
  timestamp_session(user_id);
}

void AppState::delete_container(const UserId& user_id, std::uint64_t container_id) const {
  (void)get_container_list(user_id).delete_container(container_id);
  timestamp_session(user_id);
}

void AppState::delete_connection(const UserId& user_id, std::uint64_t connection_id) const {
  (void)get_connection_list(user_id).delete_connection(connection_id);
  timestamp_session(user_id);
}

void AppState::add_container(const UserId& user_id, std::string_view kind, std::optional<std::uint64_t> id,
                             const std::optional<std::string>& name) const {
  // A refusal is logged and not returned, so the caller cannot tell it from success; the session
  // is stamped in both cases.
  if (auto r = setup(user_id).add_container(kind, id, name); !r)
    orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}", orv_types::container::error::debug(r.error()));
  timestamp_session(user_id);
}

orv_util::Result<std::uint8_t, Error> AppState::add_temp_device(const UserId& user_id,
                                                                std::optional<std::uint8_t> requested_id) const {
  auto r = get_device_list(user_id).add_temp_device(user_id, requested_id);
  if (!r) return err(error::to_error(r.error()));
  return *r;
}

// Has no failure path of its own and returns Ok even for a user without controllers.
orv_util::Status<Error> AppState::disable_pid_controllers(const UserId& user_id) const {
  get_pid_controller_list(user_id).disable_all();
  return orv_util::Ok{};
}

void AppState::clear_stored_user_params(const UserId& user_id, bool all,
                                        const std::optional<std::vector<std::string>>& keys) const {
  setup(user_id).clear_stored_user_params(all, keys);
}

void AppState::clear_stored_device_params(const UserId& user_id, std::uint8_t device_id) const {
  setup(user_id).clear_stored_device_params(device_id);
}

std::unordered_map<UserId, recordable::UserRecordableState> AppState::recordables() const {
  std::unordered_map<UserId, recordable::UserRecordableState> out;
  inner_->recordables.for_each([&](const UserId& k, const recordable::UserRecordableState& v) { out.emplace(k, v); });
  return out;
}

// Looks up, inserts and looks up again in the same way as user_state(), and returns a copy taken
// while the entry is still held.
recordable::UserRecordableStateInner AppState::user_recordables(const UserId& user_id) const {
  for (;;) {
    if (auto g = inner_->recordables.get(user_id)) return (*g)->recordables();
    create_recordable_state(user_id);
  }
}

void AppState::create_recordable_state(const UserId& user_id) const {
  inner_->recordables.try_insert(user_id, recordable::UserRecordableState::make());
}

// "all" wins over a list of ids. With neither given nothing is deleted; the ids are tested here
// because passing a missing list on would delete every device row.
orv_util::Result<std::size_t, Error> AppState::clear_stored_device_recordables(
    const UserId& user_id, const orv_events::request::messages::ClearDeviceRecordablesMessage& message) const {
  auto r = user_recordables(user_id);
  if (message.all.value_or(false)) return r.delete_by_device_ids(std::nullopt);
  if (message.ids) return r.delete_by_device_ids(message.ids);
  return std::size_t{0};
}

orv_util::Result<std::size_t, Error> AppState::clear_stored_user_recordables(
    const UserId& user_id, bool all, std::optional<std::vector<std::string>> params) const {
  auto r = user_recordables(user_id);
  // As for devices, "all" wins over the names, and a request with neither removes nothing and
  // returns 0.
  if (all) return r.clear_user();
  if (params) return r.delete_by_user_params(std::move(*params));
  return std::size_t{0};
}

bool AppState::should_ping_time_server() const {
  // The periods are taken from the current settings at each call, so a changed interval applies
  // from the next check on.
  return inner_->status->time_sync().should_ping(system::datetime::SyncPeriods::from(*settings()));
}

orv_util::Status<Error> AppState::record_time_sync_update(const Datetime& d) const {
  // One runner serves all calls for the life of the process.
  static orv_util::command::SystemRunner runner;
  system::datetime::Datetime at;
  // The text is carried along only as a field. The validity check and the clock command use the
  // numbers, so a missing text does not make the update fail.
  at.datetime = d.datetime.value_or("");
  at.year = d.year;
  at.month = d.month;
  at.day = d.day;
  at.hour = d.hour;
  at.minute = d.minute;
  at.second = d.second;
  return system::datetime::record_time_sync_update(at, settings()->deployment.rpi, runner, inner_->status->time_sync());
}

// Marks an attempt without touching the last update; a later successful update clears the mark.
void AppState::record_time_sync_try() const { inner_->status->time_sync().record_try(); }

}  // namespace orv_app_lib::state
