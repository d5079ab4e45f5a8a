#pragma once
// Failure kinds of an application update.

#include <optional>
#include <string>
#include <string_view>

namespace common::fs::app {

enum class AppUpdateError {
  InvalidSignature,
  InvalidArchitecture,
  ArchiveNotFound,
  PermissionsError,
  InstallError,
  CleanUpError,
  BackupBinaryCreation,
  MainBinaryReplacement,
};

// The kind's name (also its JSON string form).
std::string_view to_string(AppUpdateError e);
std::optional<AppUpdateError> app_update_error_from_string(std::string_view name);

}  // namespace common::fs::app
