/*
 * Derives the update's paths from the settings, and extracts an update while recording its
 * progress in the shared status.
 */
#include "orv_app_lib/system/update.hpp"

#include <string>

#include "common/fs/files.hpp"

namespace orv_app_lib::system::update {

namespace app = common::fs::app;

app::UpdatePaths update_paths(const common::system::SystemSettings& s) {
  return {s.app_root(), s.app_update_dir(), s.app_update_archive_path(), s.app_update_extract_path(),
          s.bin_path(), s.backup_bin_path()};
}

void clear_application_update(status::Status& status) { *status.application_update_mut() = std::nullopt; }

orv_util::Status<app::AppUpdateError> extract_application_update(status::Status& status, const app::UpdatePaths& paths,
                                                                 const app::UpdateTrust& trust) {
  // This write guard is held until the function returns, so readers of the application update wait
  // for the extraction to end.
  auto progress = status.application_update_mut();
  *progress = app::AppUpdateStatus{};
  auto& record = **progress;
  auto r = app::extract_application_update(paths, &record, trust);
  if (!r) {
    (void)common::fs::delete_dir(paths.update_dir);
    // The failed record stays in the status with its message and error until it is cleared or
    // another extraction replaces it.
    record.messages.push_back("Error: " + std::string(app::to_string(r.error())));
    record.error = r.error();
  }
  return r;
}

}  // namespace orv_app_lib::system::update
