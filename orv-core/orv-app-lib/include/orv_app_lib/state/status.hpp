/*
 * Keeps build information and the instants of clock synchronisation in one object that cannot be
 * copied. The getters return values, so a caller holds a snapshot that later writes do not change.
 * The instants are wall-clock times, so a step of the system clock changes how long ago they seem
 * to be.
 */
#pragma once
// The application status record: build information and time-sync instants,
// each under its own lock.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace orv_app_lib::state::status {

struct BuildInfo {
  std::string version;
  std::string git_version;
  bool operator==(const BuildInfo&) const = default;
};

struct TimeSyncState {
  std::optional<std::chrono::system_clock::time_point> last_success;
  std::optional<std::chrono::system_clock::time_point> last_try;
  std::string debug() const;
};

class Status {
 public:
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  std::optional<BuildInfo> build_info() const;
  void set_build_info(BuildInfo info);

  TimeSyncState time_sync() const;
  void record_time_sync_success(std::chrono::system_clock::time_point at);
  void record_time_sync_try(std::chrono::system_clock::time_point at);

 private:
  mutable std::shared_mutex build_mu_;
  std::optional<BuildInfo> build_info_;
  mutable std::shared_mutex sync_mu_;
  TimeSyncState sync_;
};

}  // namespace orv_app_lib::state::status
