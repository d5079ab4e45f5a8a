#pragma once
// The process-wide application state: the event broadcast, the settings read
// at start, the status record, every user's live state and recorded values.
//
//   orv_app_lib::state::AppState state(4096);
//   auto devices = state.get_device_list(UserId::lab());   // user made on first use
//   auto text = state.setup(UserId::user(3));              // copies share the record
//
// Per-user operations look the user up (creating the state when missing),
// copy the handle they need and release the users map's shard lock before
// they take any lock of the user's own records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/setup/setup.hpp"
#include "orv_app_lib/state/recordable.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_app_lib/web/setup.hpp"
#include "orv_util/result.hpp"

namespace common::system {
struct SystemSettings;
}
namespace orv_events::events {
class GlobalChannels;
}
namespace orv_events::request::messages {
struct ClearDeviceRecordablesMessage;
}

namespace orv_app_lib::state {

namespace status = orv_app_lib::system::status;
using common::types::user::UserId;
using session::OrvSession;
using setup::Setup;
using Error = orv_app_lib::error::Error;

// One user's live state; copies share the session record and the setup.
class UserAppState {
 public:
  UserAppState() = default;
  static UserAppState make() { return {}; }

  OrvSession session() const { return session_; }
  Setup setup() const { return setup_; }

  // {"devices", "recipe", "user_params", "pid", "session_timestamp"} as
  // compact JSON text; each part read under its own lock.
  orv_util::Result<std::string, Error> to_live_stream() const;

 private:
  OrvSession session_;
  Setup setup_;
};

using UsersAppState = orv_util::ConcurrentMap<UserId, UserAppState>;

// The date and time a time server reports.
struct Datetime {
  std::optional<std::string> datetime;
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
};

struct AppStateInner;
class LabReports;

// A shared handle; copies share the record.
class AppState {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  // Reads settings.toml (defaults when missing or invalid) and makes a
  // broadcast with room for `capacity` events.
  explicit AppState(std::size_t capacity = kDefaultCapacity);
  // With the settings given instead of read.
  AppState(std::size_t capacity, common::system::SystemSettings settings);

  // The broadcast's sender and a fresh receiver seeing events sent from now on.
  orv_events::events::GlobalChannels channels() const;
  std::shared_ptr<const common::system::SystemSettings> settings() const;
  // Replaces the held settings by a copy changed by `change`; copies handed
  // out before keep what they held.
  void update_settings(const std::function<void(common::system::SystemSettings&)>& change) const;
  std::shared_ptr<status::Status> status() const;

  // Copies of every user's state present at the call.
  std::unordered_map<UserId, UserAppState> user() const;
  // The user's state when it exists; never creates it.
  std::optional<UserAppState> find_user_state(const UserId& user_id) const;
  void create_user_state(const UserId& user_id) const;
  UserAppState user_state(const UserId& user_id) const;
  OrvSession session(const UserId& user_id) const;
  void timestamp_session(const UserId& user_id) const;
  std::optional<std::int64_t> get_session_timestamp(const UserId& user_id) const;
  // From the first call on the server is stopping: no recipe process starts.
  void begin_stop() const;
  bool stopping() const;
  // Begins the stop and kills every user's recipe process group, each under
  // its slot's turn.
  void shutdown() const;

  // The job queue that stores the audit events of the services without one
  // of their own (the recipe socket's requests); none until set.
  void set_audit_queue(std::shared_ptr<jobs::Queue> queue) const;
  std::shared_ptr<jobs::Queue> audit_queue() const;
  // What the lab is told of device commands that went nowhere, counted per
  // device and reason (state/lab_reports.hpp).
  std::shared_ptr<LabReports> lab_reports() const;

  // Setup access.
  Setup setup(const UserId& user_id) const;
  orv_types::device::DeviceList get_device_list(const UserId& user_id) const;
  orv_types::container::ContainerList get_container_list(const UserId& user_id) const;
  orv_types::connection::ConnectionList get_connection_list(const UserId& user_id) const;
  orv_types::pid::PidControllerList get_pid_controller_list(const UserId& user_id) const;
  orv_param::ParamsList get_user_params(const UserId& user_id) const;
  orv_param::StoredParamsList get_stored_user_params(const UserId& user_id) const;
  orv_param::StoredDeviceParamsList get_stored_device_params(const UserId& user_id) const;

  // Graph edits; each stamps the session.
  void clear_setup(const UserId& user_id) const;
  void delete_device(const UserId& user_id, std::uint8_t device_id) const;
  void delete_container(const UserId& user_id, std::uint64_t container_id) const;
  void delete_connection(const UserId& user_id, std::uint64_t connection_id) const;
  // A failure is logged, not returned.
  void add_container(const UserId& user_id, std::string_view kind, std::optional<std::uint64_t> id,
                     const std::optional<std::string>& name) const;

  // A placeholder device under the requested id when free, else the first free one.
  orv_util::Result<std::uint8_t, Error> add_temp_device(const UserId& user_id,
                                                        std::optional<std::uint8_t> requested_id) const;
  orv_util::Status<Error> disable_pid_controllers(const UserId& user_id) const;
  void clear_stored_user_params(const UserId& user_id, bool all,
                                const std::optional<std::vector<std::string>>& keys) const;
  void clear_stored_device_params(const UserId& user_id, std::uint8_t device_id) const;

  // Recorded values.
  std::unordered_map<UserId, recordable::UserRecordableState> recordables() const;
  recordable::UserRecordableStateInner user_recordables(const UserId& user_id) const;
  void create_recordable_state(const UserId& user_id) const;
  orv_util::Result<std::size_t, Error> clear_stored_device_recordables(
      const UserId& user_id, const orv_events::request::messages::ClearDeviceRecordablesMessage& message) const;
  orv_util::Result<std::size_t, Error> clear_stored_user_recordables(
      const UserId& user_id, bool all, std::optional<std::vector<std::string>> params) const;

  // Time synchronisation.
  bool should_ping_time_server() const;
  // Sets the system clock; records the success, or returns the error and records nothing.
  orv_util::Status<Error> record_time_sync_update(const Datetime& datetime) const;
  void record_time_sync_try() const;

 private:
  std::shared_ptr<AppStateInner> inner_;
};

}  // namespace orv_app_lib::state
