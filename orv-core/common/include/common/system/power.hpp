#pragma once
// The executables of the self-update chain and the appliance's power commands.

#include <filesystem>

#include "common/error/error.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace common::system::power {

// "app.exe" and "app.bkup.exe" (in common::fs::app as well).
std::filesystem::path bin_name_with_extension();
std::filesystem::path backup_bin_name_with_extension();

// By the file stem of the running executable's name: "app" or "app.bkup".
bool is_main_binary(const std::filesystem::path& running_exe);
bool is_backup_binary(const std::filesystem::path& running_exe);

// The backup binary runs and an extracted update is pending in `update_dir`.
bool should_apply_application_update(const std::filesystem::path& running_exe, const std::filesystem::path& update_dir);

// Renames the running main binary (full path) to `backup_bin_path`.
orv_util::Status<error::Error> make_backup_binary(const std::filesystem::path& running_exe,
                                                  const std::filesystem::path& backup_bin_path);

// Moves app.exe of the extraction directory to `bin_path`.
orv_util::Status<error::Error> copy_updated_binary(const std::filesystem::path& extract_dir,
                                                   const std::filesystem::path& bin_path);

// On the appliance (`rpi`): "/usr/bin/sudo reboot now" / "/usr/bin/sudo shutdown now"
// as argument vectors; a non-zero exit is an error. Elsewhere nothing runs.
orv_util::Status<error::Error> restart_system(orv_util::command::CommandRunner& runner, bool rpi);
orv_util::Status<error::Error> shutdown_system(orv_util::command::CommandRunner& runner, bool rpi);

}  // namespace common::system::power

namespace common::fs::app {
using system::power::backup_bin_name_with_extension;
using system::power::bin_name_with_extension;
}  // namespace common::fs::app
