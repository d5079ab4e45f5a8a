/*
 * Gathers the parts of the server's status in one object, with a separate lock for each, so that a
 * long extraction holding the update progress does not hold up a reader of the downloads. Build
 * information is handed out as a copy, update progress and downloads through guards that keep
 * their part locked while they live. The JSON form leaves out downloads and synchronisation.
 */
#pragma once
// The application status: update progress, build information, prepared
// downloads and clock synchronisation, each part behind its own lock.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/fs/app/update.hpp"
#include "common/json/record.hpp"
#include "orv_app_lib/system/datetime.hpp"
#include "orv_app_lib/web/models.hpp"
#include "orv_util/guarded.hpp"

namespace orv_app_lib::system::status {

struct BuildInfo {
  std::string version;
  std::string git_version;
  bool operator==(const BuildInfo&) const = default;
};

using Uuid = std::array<std::uint8_t, 16>;

struct DownloadData {
  std::optional<std::vector<std::uint32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  web::users::models::UserModel model = web::users::models::UserModel::Setups;
};

using DownloadStatus = std::map<Uuid, DownloadData>;

// Access to one part, holding its lock until dropped.
using orv_util::Guarded;

class Status {
 public:
  using AppUpdate = std::optional<common::fs::app::AppUpdateStatus>;

  // The clock goes to the synchronisation part alone; a test can pass its own to control time.
  explicit Status(std::shared_ptr<const datetime::MonotonicClock> clock = datetime::steady_clock())
      : time_sync_(std::move(clock)) {}

  std::optional<BuildInfo> build_info() const;
  void assign_build_info(BuildInfo info);

  // A thread still holding this guard must not ask for the exclusive one: that waits for the
  // shared lock, which the same thread would have to drop first.
  Guarded<const AppUpdate, std::shared_lock<std::shared_mutex>> application_update() const;
  Guarded<AppUpdate, std::unique_lock<std::shared_mutex>> application_update_mut();

  Guarded<const DownloadStatus, std::shared_lock<std::shared_mutex>> downloads() const;
  Guarded<DownloadStatus, std::unique_lock<std::shared_mutex>> downloads_mut();

  // Needs no guard, since TimeSync locks itself; two calls on it are two separate looks at its
  // state.
  datetime::TimeSync& time_sync() { return time_sync_; }
  const datetime::TimeSync& time_sync() const { return time_sync_; }

  // {"application_update": ..., "build_info": ...}, each part read under its
  // own lock in turn.
  common::json::Json to_json() const;

 private:
  mutable std::shared_mutex update_m_;
  AppUpdate application_update_;
  mutable std::shared_mutex build_m_;
  std::optional<BuildInfo> build_info_;
  mutable std::shared_mutex downloads_m_;
  DownloadStatus downloads_;
  datetime::TimeSync time_sync_;
};

}  // namespace orv_app_lib::system::status

template <>
struct common::json::Record<orv_app_lib::system::status::BuildInfo> {
  using T = orv_app_lib::system::status::BuildInfo;
  static constexpr std::string_view name = "BuildInfo";
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("git_version", &T::git_version));
};
