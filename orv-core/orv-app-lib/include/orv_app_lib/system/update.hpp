#pragma once
// The application-update progress of the status record: its reset at the
// first chunk of an upload and the extraction task.

#include "common/fs/app/update.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::system::update {

// The update folder, package, extraction folder and binaries of the settings' tree.
common::fs::app::UpdatePaths update_paths(const common::system::SystemSettings& settings);

// Sets the progress to absent (waits for a running extraction).
void clear_application_update(status::Status& status);

// Checks and unpacks the uploaded package, holding the progress lock from its
// reset to its last message. A failure removes the update folder and ends the
// messages with "Error: " and the failure's name.
orv_util::Status<common::fs::app::AppUpdateError> extract_application_update(status::Status& status,
                                                                             const common::fs::app::UpdatePaths& paths,
                                                                             const common::fs::app::UpdateTrust& trust);

}  // namespace orv_app_lib::system::update
