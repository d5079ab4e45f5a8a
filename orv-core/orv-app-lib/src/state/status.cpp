/*
 * Keeps the build information and the time-sync record, each behind its own reader-writer lock,
 * and returns copies so that callers hold no lock.
 */
#include "orv_app_lib/state/status.hpp"

#include <cstdint>

namespace orv_app_lib::state::status {

namespace {

// A point 1.5 seconds after the epoch gives "Some(1500 ms)", an unset one "None".
std::string instant(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "None";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return "Some(" + std::to_string(ms) + " ms)";
}

}  // namespace

std::string TimeSyncState::debug() const {
  return "TimeSyncState { last_success: " + instant(last_success) + ", last_try: " + instant(last_try) + " }";
}

std::optional<BuildInfo> Status::build_info() const {
  std::shared_lock l(build_mu_);
  return build_info_;
}

void Status::set_build_info(BuildInfo info) {
  std::unique_lock l(build_mu_);
  build_info_ = std::move(info);
}

TimeSyncState Status::time_sync() const {
  std::shared_lock l(sync_mu_);
  return sync_;
}

void Status::record_time_sync_success(std::chrono::system_clock::time_point at) {
  std::unique_lock l(sync_mu_);
  sync_.last_success = at;
  // Clearing the try means that a set last_try always belongs to an attempt recorded after the
  // latest success.
  sync_.last_try.reset();
}

void Status::record_time_sync_try(std::chrono::system_clock::time_point at) {
  std::unique_lock l(sync_mu_);
  sync_.last_try = at;
}

}  // namespace orv_app_lib::state::status
