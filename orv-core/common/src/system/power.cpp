/*
 * Swaps the program's binaries during an update and asks the system to reboot or shut down. The
 * work is split by the name the process runs under: app makes the backup, and app.bkup is the one
 * told to apply a pending update, after which the new binary is renamed over the main name. File
 * replacements end in a rename, so a failure before it leaves the old target in place. Failures
 * come back as a Status.
 */
#include "common/system/power.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <spdlog/spdlog.h>
#include <sstream>

#include "common/fs/app/update.hpp"
#include "fs/app/fault.hpp"
#include "orv_util/log.hpp"
#include "orv_util/utf8.hpp"

ORV_LOG_TARGET("common::system::power");

namespace common::system::power {

namespace stdfs = std::filesystem;

namespace {

// Paths may hold bytes that are not UTF-8, so they are converted first; std::quoted then escapes
// quotes and backslashes for the log.
std::string quoted(const stdfs::path& p) {
  std::ostringstream s;
  s << std::quoted(orv_util::utf8::to_lossy(p.native()));
  return s.str();
}

// Only the last extension is dropped: app.exe gives app, and app.bkup.exe gives app.bkup.
bool stem_is(const stdfs::path& exe, std::string_view stem) {
  return exe.has_filename() && exe.filename().stem() == stem;
}

orv_util::Status<error::Error> run_power(orv_util::command::CommandRunner& runner, bool rpi, const char* what) {
  // Off the device this reports success without running anything, so Ok does not prove that a
  // restart is under way.
  if (!rpi) return orv_util::Ok{};
  orv_util::command::Invocation inv;
  inv.argv = {"/usr/bin/sudo", what, "now"};
  auto r = runner.run(inv);
  // The command could not be run at all; a command that ran and failed is handled below with its
  // own output.
  if (!r) return orv_util::err(error::Error(error::IoError::from_errno(r.error().os_errno)));
  if (!r->success()) {
    std::string text = std::string(what) + " failed with " + r->status_text();
    const std::string err = orv_util::utf8::to_lossy(r->err);
    if (!err.empty()) text += ": " + err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return orv_util::err(error::Error::custom(text));
  }
  return orv_util::Ok{};
}

}  // namespace

stdfs::path bin_name_with_extension() { return stdfs::path("app").replace_extension("exe"); }
// replace_extension adds the missing dot, giving app.bkup.exe, whose stem is what is_backup_binary
// compares.
stdfs::path backup_bin_name_with_extension() { return stdfs::path("app").replace_extension("bkup.exe"); }

bool is_main_binary(const stdfs::path& running_exe) { return stem_is(running_exe, "app"); }
bool is_backup_binary(const stdfs::path& running_exe) { return stem_is(running_exe, "app.bkup"); }

bool should_apply_application_update(const stdfs::path& running_exe, const stdfs::path& update_dir) {
  if (!is_backup_binary(running_exe)) return false;
  fs::app::UpdatePaths p;
  p.update_dir = update_dir;
  return fs::app::is_update_pending(p);
}

orv_util::Status<error::Error> make_backup_binary(const stdfs::path& running_exe, const stdfs::path& backup_bin_path) {
  if (!stem_is(running_exe, "app")) return orv_util::err(error::Error(fs::app::AppUpdateError::BackupBinaryCreation));
  // The running program stays in place: the backup is a second name for it
  // (a copy where links fail), put in place through a temporary name.
  std::error_code ec;
  // The temporary name sits beside the target, keeping the final rename within one directory.
  stdfs::path staged = backup_bin_path;
  staged += ".tmp";
  // A leftover from an interrupted run would make link fail with EEXIST.
  stdfs::remove(staged, ec);
  const auto fail = [&](std::error_code e) {
    std::error_code ignored;
    stdfs::remove(staged, ignored);
    return orv_util::err(error::Error(e));
  };
  if (fs::app::fault::operation_fails()) return fail(std::make_error_code(std::errc::io_error));
  // Links can fail across filesystems or where they are unsupported, hence the copy. ENOENT means
  // a path is missing, which a copy could not cure. errno is read before another call can change
  // it.
  if (::link(running_exe.c_str(), staged.c_str()) != 0) {
    if (errno == ENOENT) return fail(std::error_code(errno, std::generic_category()));
    stdfs::copy_file(running_exe, staged, ec);
    if (ec) return fail(ec);
  }
  if (fs::app::fault::operation_fails()) return fail(std::make_error_code(std::errc::io_error));
  stdfs::rename(staged, backup_bin_path, ec);
  if (ec) return fail(ec);
  // Renaming onto a second name of the same file does nothing: drop the staged name.
  stdfs::remove(staged, ec);
  ORV_LOG->info("Creating backup binary: {}", quoted(backup_bin_path));
  return orv_util::Ok{};
}

orv_util::Status<error::Error> copy_updated_binary(const stdfs::path& extract_dir, const stdfs::path& bin_path) {
  const stdfs::path source = extract_dir / bin_name_with_extension();
  struct stat st {};
  // Checked before anything is touched, so a missing source leaves the main binary as it was.
  if (::stat(source.c_str(), &st) != 0)
    return orv_util::err(error::Error(fs::app::AppUpdateError::MainBinaryReplacement));
  // One rename over the old name: some program is there at every moment.
  if (fs::app::fault::operation_fails()) return orv_util::err(error::Error(std::make_error_code(std::errc::io_error)));
  std::error_code ec;
  // The source is moved, so a second call without a fresh extraction ends in
  // MainBinaryReplacement. Both paths must be on one filesystem, or rename fails.
  stdfs::rename(source, bin_path, ec);
  if (ec) return orv_util::err(error::Error(ec));
  ORV_LOG->info("Updated main binary: copied {} to {}", quoted(source), quoted(bin_path));
  return orv_util::Ok{};
}

orv_util::Status<error::Error> restart_system(orv_util::command::CommandRunner& runner, bool rpi) {
  return run_power(runner, rpi, "reboot");
}

orv_util::Status<error::Error> shutdown_system(orv_util::command::CommandRunner& runner, bool rpi) {
  return run_power(runner, rpi, "shutdown");
}

}  // namespace common::system::power
