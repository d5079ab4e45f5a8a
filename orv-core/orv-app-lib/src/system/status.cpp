/*
 * Holds the build information, the application update and the downloads, each behind its own
 * reader-writer lock. Build information is copied out, while the other two are handed out as a
 * reference paired with a held lock.
 */
#include "orv_app_lib/system/status.hpp"

#include "common/json/json.hpp"

namespace orv_app_lib::system::status {

std::optional<BuildInfo> Status::build_info() const {
  std::shared_lock lock(build_m_);
  return build_info_;
}

void Status::assign_build_info(BuildInfo info) {
  std::unique_lock lock(build_m_);
  build_info_ = std::move(info);
}

Guarded<const Status::AppUpdate, std::shared_lock<std::shared_mutex>> Status::application_update() const {
  return {application_update_, std::shared_lock(update_m_)};
}

// The lock lasts as long as the returned guard. A thread that still holds it must not call
// application_update() or to_json(), which would wait for the same mutex.
Guarded<Status::AppUpdate, std::unique_lock<std::shared_mutex>> Status::application_update_mut() {
  return {application_update_, std::unique_lock(update_m_)};
}

Guarded<const DownloadStatus, std::shared_lock<std::shared_mutex>> Status::downloads() const {
  return {downloads_, std::shared_lock(downloads_m_)};
}

Guarded<DownloadStatus, std::unique_lock<std::shared_mutex>> Status::downloads_mut() {
  return {downloads_, std::unique_lock(downloads_m_)};
}

common::json::Json Status::to_json() const {
  common::json::Json out = common::json::Json::object();
  {
    // This scope releases the update lock before the build lock is taken, so the two are never
    // held together here.
    auto u = application_update();
    out["application_update"] = *u ? common::json::to_value(**u) : common::json::Json(nullptr);
  }
  const auto b = build_info();
  out["build_info"] = b ? common::json::to_value(*b) : common::json::Json(nullptr);
  return out;
}

}  // namespace orv_app_lib::system::status
