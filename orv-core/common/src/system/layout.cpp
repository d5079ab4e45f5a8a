// Paths of the application tree and the section lookups of the root record.

#include <filesystem>
#include <system_error>

#include "common/system/system_settings.hpp"
#include "orv_util/utf8.hpp"

namespace common::system {

namespace stdfs = std::filesystem;

namespace {
// On Linux this link points to the running executable. Failure is reported through ec instead of
// an exception.
stdfs::path exe_path(std::error_code& ec) { return stdfs::read_symlink("/proc/self/exe", ec); }
}  // namespace

// Sections without a default function of their own get their values here. The braces are
// positional, so the values must stay in the order in which each section takes them.
settings::Settings settings::Settings::default_settings() {
  Settings s;
  s.app = app::AppSettings{};
  s.can = can::CanSettings::default_settings();
  s.db = db::DatabaseSettings{1000000};
  s.devices = device::DeviceSettings{true, 5, false, 2000};
  s.recipe = recipe::RecipeSettings{true, true, std::string()};
  s.serial = serial::SerialSettings::default_settings();
  s.ws = ws::WebSocketSettings{100, 100};
  return s;
}

// Sets only servers and settings; pal and root stay as their declarations leave them.
SystemSettings SystemSettings::default_settings() {
  SystemSettings s;
  s.servers = servers::Servers::default_servers();
  s.settings = settings::Settings::default_settings();
  return s;
}

// The serial lookups only forward to the serial section, so rules about ports belong there and not
// here.
uint32_t SystemSettings::serial_baud_rate(std::string_view port) const { return settings.serial.baud_rate(port); }
uint64_t SystemSettings::serial_initialization_delay_ms(std::string_view port) const {
  return settings.serial.initialization_delay_ms(port);
}
uint64_t SystemSettings::serial_rediscovery_duration_ms(std::string_view port) const {
  return settings.serial.rediscovery_duration_ms(port);
}
// An empty result is passed on as it is; the caller has to handle it.
std::optional<uint64_t> SystemSettings::serial_rediscovery_interval_ms(std::string_view port) const {
  return settings.serial.rediscovery_interval_ms(port);
}
uint64_t SystemSettings::serial_transmit_interval_ms(std::string_view port) const {
  return settings.serial.transmit_interval_ms(port);
}
std::optional<bool> SystemSettings::serial_shared_bus(std::string_view port) const {
  return settings.serial.shared_bus(port);
}
bool SystemSettings::serial_port_is_blocked(std::string_view port) const {
  return settings.serial.port_is_blocked(port);
}

// Returns a copy, or an empty section when none is set, so changing the result does not change
// these settings.
pal::Pal SystemSettings::get_pal() const { return pal ? *pal : pal::Pal{}; }

// Every path below is built on this one. A set root wins and is used as given; otherwise it is the
// directory of the executable. With /opt/demo/app.exe running, the root is /opt/demo and the
// database is /opt/demo/local/app.db.
stdfs::path SystemSettings::app_root() const {
  if (root) return stdfs::path(*root);
  std::error_code ec;
  stdfs::path exe = exe_path(ec);
  // Without the executable's path the tree is relative to the working directory.
  if (ec) return stdfs::path();
  return exe.parent_path();
}

// Unlike app_root, this has no fallback: a link that cannot be read is returned as an error.
orv_util::Result<std::string, error::Error> SystemSettings::current_exe_name() {
  std::error_code ec;
  stdfs::path exe = exe_path(ec);
  if (ec) return orv_util::err(error::Error(ec));
  if (!exe.has_filename()) return orv_util::err(error::Error::io_other("Failed to retrieve exe name"));
  return exe.filename().string();
}

stdfs::path SystemSettings::bin_path() const { return app_root() / "app.exe"; }
stdfs::path SystemSettings::backup_bin_path() const { return app_root() / "app.bkup.exe"; }
stdfs::path SystemSettings::local_root() const { return app_root() / "local"; }
stdfs::path SystemSettings::database_path() const { return local_root() / "app.db"; }
std::string SystemSettings::database_url() const {
  return "sqlite:///" + orv_util::utf8::to_lossy(database_path().native());
}
stdfs::path SystemSettings::local_lib_path() const { return local_root() / "lib"; }
stdfs::path SystemSettings::local_logs_path() const { return local_root() / "logs"; }
stdfs::path SystemSettings::user_logs_path(std::string_view user) const { return local_logs_path() / user; }
stdfs::path SystemSettings::static_root() const { return app_root() / "static"; }
stdfs::path SystemSettings::temp_path() const { return app_root() / "temp"; }
stdfs::path SystemSettings::temp_user_path(std::string_view user) const { return temp_path() / user; }
// Standard output and standard error go to separate files in the same user directory, so a second
// recipe of that user maps to the same two paths.
stdfs::path SystemSettings::user_recipe_stdout_file(std::string_view user) const {
  return temp_user_path(user) / "recipe.stdout";
}
stdfs::path SystemSettings::user_recipe_stderr_file(std::string_view user) const {
  return temp_user_path(user) / "recipe.stderr";
}
// The archive and its extracted files both lie under this directory, so removing it clears both.
stdfs::path SystemSettings::app_update_dir() const { return temp_path() / ".update"; }
stdfs::path SystemSettings::app_update_archive_path() const { return app_update_dir() / "build.zip"; }
stdfs::path SystemSettings::app_update_extract_path() const { return app_update_dir() / "extracted"; }
stdfs::path SystemSettings::python_package_temp_dir() const { return temp_path() / ".python"; }
// The name is appended as given, including its extension.
stdfs::path SystemSettings::python_package_temp_archive(std::string_view name) const {
  return python_package_temp_dir() / name;
}

}  // namespace common::system
