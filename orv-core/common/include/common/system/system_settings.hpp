#pragma once
// The parsed settings.toml: root override and the four sections, with the
// paths of the application tree and the per-section lookups.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/system/deployment.hpp"
#include "common/system/pal.hpp"
#include "common/system/servers.hpp"
#include "common/system/settings/settings.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace common::fs {
struct DirectoryInfo;
struct FileInfo;
}  // namespace common::fs

namespace common::system {

namespace command {
struct Command;
}
namespace settings::recipe {
struct OutputFiles;
struct RecipeFileData;
struct UpdatedRecipeFileData;
}  // namespace settings::recipe

struct SystemSettings {
  std::optional<std::string> root;
  ::common::system::servers::Servers servers;
  ::common::system::settings::Settings settings;
  ::common::system::deployment::Deployment deployment;
  std::optional<::common::system::pal::Pal> pal;

  // The built-in default record.
  static SystemSettings default_settings();

  // The record from the nearest settings.toml at or above the working
  // directory, or the defaults (the failure is logged).
  static SystemSettings read();
  // As `read`; a missing file is created in the application root with the
  // defaults unless one is already there.
  static orv_util::Result<SystemSettings, error::Error> read_or_create_default();
  // Rewrites settings.toml in the application root (atomically, owner-only).
  orv_util::Status<error::Error> write() const;

  // Servers and deployment.
  std::string http_bind_to() const { return servers.http_bind_to(); }
  std::string ws_bind_to() const { return servers.ws_bind_to(); }
  std::string tcp_bind_to() const { return servers.tcp_bind_to(); }
  std::optional<std::string> secret_key() const { return deployment.secret_key; }
  std::optional<std::string> systemctl_unit_name() const { return deployment.systemctl_unit_name; }
  std::string can_interface() const { return settings.can.can_interface(); }

  // Serial lookups by port name.
  uint32_t serial_baud_rate(std::string_view port) const;
  uint64_t serial_initialization_delay_ms(std::string_view port) const;
  uint64_t serial_rediscovery_duration_ms(std::string_view port) const;
  std::optional<uint64_t> serial_rediscovery_interval_ms(std::string_view port) const;
  uint64_t serial_transmit_interval_ms(std::string_view port) const;
  std::optional<bool> serial_shared_bus(std::string_view port) const;
  bool serial_port_is_blocked(std::string_view port) const;

  // A copy of the peripheral section, or one with nothing set.
  ::common::system::pal::Pal get_pal() const;

  // Application tree. Paths are computed, never checked or created.
  std::filesystem::path app_root() const;
  static orv_util::Result<std::string, error::Error> current_exe_name();
  std::filesystem::path bin_path() const;
  std::filesystem::path backup_bin_path() const;
  std::filesystem::path local_root() const;
  std::filesystem::path database_path() const;
  std::string database_url() const;
  std::filesystem::path local_lib_path() const;
  std::filesystem::path local_logs_path() const;
  std::filesystem::path user_logs_path(std::string_view user) const;
  std::filesystem::path static_root() const;
  std::filesystem::path temp_path() const;
  std::filesystem::path temp_user_path(std::string_view user) const;
  std::filesystem::path user_recipe_stdout_file(std::string_view user) const;
  std::filesystem::path user_recipe_stderr_file(std::string_view user) const;
  std::filesystem::path app_update_dir() const;
  std::filesystem::path app_update_archive_path() const;
  std::filesystem::path app_update_extract_path() const;
  std::filesystem::path python_package_temp_dir() const;
  std::filesystem::path python_package_temp_archive(std::string_view name) const;

  // Recipe process and recipe files. The recipe child's launch: python with
  // "-c" and the code, in the library folder, with the server's environment
  // less its secrets and file variables, then the recipe's own variables.
  orv_util::Result<orv_util::command::Launch, error::Error> to_queue_python_recipe_cmd(std::string_view user,
                                                                                       std::string_view code) const;
  // The output files of the user's next run, not yet emptied (OutputFiles::start).
  orv_util::Result<settings::recipe::OutputFiles, error::Error> user_recipe_stdout_stderr(std::string_view user) const;
  orv_util::Result<std::optional<std::string>, error::Error> read_user_recipe_stderr(std::string_view user) const;
  orv_util::Result<settings::recipe::UpdatedRecipeFileData, error::Error> update_user_recipe_file_data(
      std::string_view user, const settings::recipe::RecipeFileData& request) const;

  // Local Python library and a user's recipe log files.
  orv_util::Result<fs::DirectoryInfo, error::Error> get_local_lib_hierarchy() const;
  // Appends `bytes` to the file `name` (a relative path) in the library.
  orv_util::Status<error::Error> write_file_to_local_lib(std::string_view name, std::string_view bytes) const;
  orv_util::Status<error::Error> delete_from_local_lib(bool clear_all,
                                                       const std::optional<std::vector<std::string>>& paths) const;
  orv_util::Result<std::vector<fs::FileInfo>, error::Error> get_user_log_files(std::string_view user) const;

  bool operator==(const SystemSettings&) const = default;
};

}  // namespace common::system
