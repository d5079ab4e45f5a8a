/*
 * Takes an application update from uploaded archive to installed files, in steps that hand over to
 * each other through the disk. The work folder is cleared and made anew, the archive is appended
 * to it piece by piece, and extraction checks the archive, unpacks it and writes a ready marker.
 * Applying demands that marker, copies the front end and the main binary into place and then
 * deletes the work folder. Extraction removes an old marker before it starts and writes the new
 * one last, so a run that stops halfway is not taken for a pending update. A countdown for
 * simulated file failures and the JSON form of the update error follow at the end.
 */
#include "common/fs/app/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fs/beneath.hpp"
#include "common/fs/zip/update_check.hpp"
#include "common/json/json.hpp"
#include "common/system/power.hpp"
#include "fs/app/fault.hpp"
#include "orv_util/utf8.hpp"

namespace common::fs::app {

namespace stdfs = std::filesystem;

namespace {

void note(AppUpdateStatus* s, std::string message, float pct) {
  // A null status means that the caller wants no progress; the steps themselves run the same.
  if (!s) return;
  s->messages.push_back(std::move(message));
  s->pct_done = pct;
}

// An entry name that stays below the extraction directory.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || orv_util::utf8::has_control(name)) return false;
  std::size_t start = 0;
  // Whole parts between slashes are compared, so "a/../b" is refused while "a..b" passes. With a
  // trailing slash, as in "a/", start equals the size in the last round and the part is empty.
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Permission bits for an extracted file: those recorded by a Unix maker
// (without set-id and sticky bits), else 0644; the main binary is executable.
mode_t file_mode(const zip::EntryInfo& info, bool main_binary) {
  mode_t mode = 0644;
  // Example: a recorded 04755 becomes 0755, and recorded permission bits of 0 leave 0644. For the
  // main binary 0644 | 0755 gives 0755.
  if (info.unix_mode && (*info.unix_mode & 0777) != 0) mode = *info.unix_mode & 0777;
  if (main_binary) mode |= 0755;
  return mode;
}

bool extract_entry(const zip::Archive& archive, std::uint64_t index, const zip::EntryInfo& info,
                   const stdfs::path& dest) {
  // Checked before anything is created. A link unpacked here could lead later entries out of dest,
  // so links are refused as well.
  if (!safe_entry_name(info.name) || info.is_symlink()) return false;
  const stdfs::path target = dest / info.name;
  std::error_code ec;
  if (info.is_dir()) {
    stdfs::create_directories(target, ec);
    return !ec;
  }
  // An archive need not list a folder ahead of the files in it, so missing parents are made here.
  if (target.has_parent_path()) {
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return false;
  }
  // The whole entry name is compared, so a file of the same name in a subfolder does not count as
  // the main binary.
  const bool main_binary = info.name == system::power::bin_name_with_extension().string();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        file_mode(info, main_binary));
  if (fd < 0) return false;
  BufferedWriter out(fd);
  auto read = archive.read(index, [&](std::string_view piece) { return bool(out.write(piece)); });
  // Closing comes before either result is tested, because the last buffered bytes are written here
  // and that write can fail too.
  const bool closed = bool(out.close());
  if (!read || !closed) return false;
  // An existing file keeps its old mode through O_CREAT; set it.
  return ::chmod(target.c_str(), file_mode(info, main_binary)) == 0;
}

// Uses lstat, so a link does not count, even one that leads to a regular file.
bool plain_file(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Leaves a runnable main binary and drops the pending update after a failed
// installation.
void give_up_installation(const UpdatePaths& paths) {
  // The backup is moved back only when no regular main binary is in place, so a binary that is
  // there is not replaced. The marker is unlinked on its own, which ends the pending state even if
  // deleting the folder fails.
  if (!plain_file(paths.bin_path) && plain_file(paths.backup_bin_path))
    ::rename(paths.backup_bin_path.c_str(), paths.bin_path.c_str());
  ::unlink(paths.ready_marker().c_str());
  (void)delete_dir(paths.update_dir);
}

}  // namespace

std::string_view running_target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__arm__)
  return "armv7-unknown-linux-gnueabihf";
#else
#error "unsupported target"
#endif
}

UpdateTrust UpdateTrust::from_environment() {
  UpdateTrust t;
  t.triple = std::string(running_target_triple());
  // An unset or empty variable leaves public_key_hex as UpdateTrust initialises it.
  if (const char* key = std::getenv("UPDATE_PUBLIC_KEY"); key && *key) t.public_key_hex = key;
  return t;
}

orv_util::Status<error::Error> clear_and_create_upload_app_path(const UpdatePaths& paths) {
  // The work folder lies in the temporary folder; nothing below that is followed.
  const auto temp = paths.update_dir.parent_path();
  const auto dir = paths.update_dir.filename();
  // A link in the folder's place is replaced; any other non-folder refused.
  if (auto st = beneath::stat_of(temp, dir); st && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode))
    return orv_util::err(error::Error(make_error_code(::common::fs::Error::NotADirectory)));
  // Removing a folder that does not exist succeeds, so the first upload needs no special case.
  auto deleted = beneath::remove(temp, dir, beneath::Remove::Any);
  if (!deleted) return orv_util::err(error::Error(deleted.error()));
  auto made = beneath::open_dir(temp, dir, true);
  if (!made) return orv_util::err(error::Error(made.error()));
  return orv_util::Ok{};
}

orv_util::Result<BufferedWriter, error::Error> append_to_app_update_archive(const UpdatePaths& paths) {
  const auto temp = paths.update_dir.parent_path();
  // Continue appends to the archive and creates it if missing, but does not create folders.
  // clear_and_create_upload_app_path must therefore have run before; it also drops the bytes of an
  // earlier upload, which would otherwise stay in front of the new ones.
  auto fd = beneath::open_write(temp, paths.archive.lexically_relative(temp), beneath::Write::Continue);
  if (!fd) return orv_util::err(error::Error(error::IoError::from_errno(fd.error().value())));
  // release() hands the descriptor over to the writer, which closes it from then on.
  return BufferedWriter(fd->release());
}

bool is_update_pending(const UpdatePaths& paths) { return plain_file(paths.ready_marker()); }

orv_util::Status<AppUpdateError> extract_application_update(const UpdatePaths& paths, AppUpdateStatus* status,
                                                            const UpdateTrust& trust) {
  auto fail = [&](AppUpdateError e) -> orv_util::Status<AppUpdateError> { return orv_util::err(e); };
  struct stat st {};
  if (::stat(paths.archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // This failure is also recorded in the status; the later ones reach the caller through the
    // return value alone.
    if (status) {
      status->messages.push_back("Error: update package not found");
      status->error = AppUpdateError::ArchiveNotFound;
    }
    return fail(AppUpdateError::ArchiveNotFound);
  }
  note(status, "Extracting update files...", 0.35f);
  // Whatever was extracted before stops counting as ready.
  if (::unlink(paths.ready_marker().c_str()) != 0 && errno != ENOENT) return fail(AppUpdateError::InstallError);

  auto archive = zip::Archive::open(paths.archive);
  if (!archive) return fail(AppUpdateError::ArchiveNotFound);
  // The check comes before the first write to extract_dir, so an archive that fails it leaves
  // nothing unpacked. Its own error is passed on unchanged.
  auto valid = zip::is_valid_application_update(*archive, trust.triple, trust.public_key_hex);
  if (!valid) return fail(valid.error());
  note(status, "Verified update contents...", 0.65f);

  std::error_code ec;
  stdfs::create_directories(paths.extract_dir, ec);
  if (ec) return fail(AppUpdateError::InstallError);
  // The first entry that fails ends the extraction. Files unpacked until then stay on disk, but
  // without the marker they are not applied.
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->entry(i);
    if (!info || !extract_entry(*archive, i, *info, paths.extract_dir)) return fail(AppUpdateError::InstallError);
  }
  if (!plain_file(paths.extract_dir / system::power::bin_name_with_extension()))
    return fail(AppUpdateError::InstallError);
  // Must stay the last write: from here on is_update_pending reports the update.
  if (!write_to_file(paths.ready_marker(), "")) return fail(AppUpdateError::InstallError);
  note(status, "Extracted new resources...application will update on restart.", 1.0f);
  return orv_util::Ok{};
}

orv_util::Status<AppUpdateError> apply_application_update(const UpdatePaths& paths, AppUpdateStatus* status) {
  note(status, "Applying application update...", 0.12f);
  auto give_up = [&](AppUpdateError e) -> orv_util::Status<AppUpdateError> {
    give_up_installation(paths);
    return orv_util::err(e);
  };
  // Failures up to the binary copy go through give_up, which also drops the package; another
  // attempt needs a new extraction.
  if (!is_update_pending(paths)) return give_up(AppUpdateError::InstallError);
  if (!copy_allowed_update_resources(paths.extract_dir, paths.app_root)) return give_up(AppUpdateError::InstallError);
  if (!system::power::copy_updated_binary(paths.extract_dir, paths.bin_path))
    return give_up(AppUpdateError::MainBinaryReplacement);
  note(status, "Cleaning up temp files...", 0.65f);
  // The new files are already in place here, so a failure restores nothing. Removing the marker
  // keeps the same update from being applied again.
  if (!delete_dir(paths.update_dir)) {
    ::unlink(paths.ready_marker().c_str());
    return orv_util::err(AppUpdateError::CleanUpError);
  }
  note(status, "Application update complete!", 1.0f);
  return orv_util::Ok{};
}

orv_util::Status<error::Error> copy_allowed_update_resources(const stdfs::path& from, const stdfs::path& to) {
  const auto io_error = [] { return orv_util::err(error::Error(std::make_error_code(std::errc::io_error))); };
  const stdfs::path current = to / "static";
  std::error_code ec;
  // symlink_status does not follow links, so a link named "static" is handled like a package
  // without a front end.
  if (!stdfs::is_directory(stdfs::symlink_status(from / "static", ec))) {
    // No front end in the package: the old one goes, as before.
    auto deleted = delete_dir(current);
    if (!deleted) return orv_util::err(error::Error(deleted.error()));
    return orv_util::Ok{};
  }
  // The new tree is built beside the old one and swapped in one step, so a
  // whole front end exists at every moment.
  const stdfs::path fresh = to / "static.new";
  // A tree left by an earlier run must go first, or the recursive copy would mix its files with
  // the new ones.
  if (!delete_dir(fresh)) return io_error();
  if (fault::operation_fails()) return io_error();
  stdfs::copy(from / "static", fresh, stdfs::copy_options::recursive, ec);
  if (ec) {
    (void)delete_dir(fresh);
    return io_error();
  }
  const bool had_old = stdfs::exists(stdfs::symlink_status(current, ec));
  if (fault::operation_fails()) {
    (void)delete_dir(fresh);
    return io_error();
  }
  // RENAME_EXCHANGE needs both names to exist, so the first installation uses a plain rename.
  const int moved = had_old ? ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE)
                            : ::rename(fresh.c_str(), current.c_str());
  if (moved != 0) {
    (void)delete_dir(fresh);
    return io_error();
  }
  // `fresh` now names the old tree; a leftover is removed by the next update.
  if (had_old && !fault::operation_fails()) (void)delete_dir(fresh);
  return orv_util::Ok{};
}

namespace fault {
namespace {
std::atomic<int> countdown{0};
}  // namespace

void fail_nth_operation(int n) { countdown.store(n); }

bool operation_fails() {
  int n = countdown.load();
  // A failed exchange reloads n, and a successful one leaves n at the value before the decrement.
  // Example: after fail_nth_operation(2) the first call sees 2 and returns false, the second sees
  // 1 and returns true, and later calls see 0 and return false.
  while (n > 0 && !countdown.compare_exchange_weak(n, n - 1)) {}
  return n == 1;
}
}  // namespace fault

}  // namespace common::fs::app

namespace common::json {

orv_util::Result<fs::app::AppUpdateError, Error> Codec<fs::app::AppUpdateError>::read(const Json& v) {
  // Serves the error message for an unknown name; the lookup itself uses the table behind
  // app_update_error_from_string. A new enumerator belongs in both lists.
  static constexpr std::string_view names[] = {"InvalidSignature",     "InvalidArchitecture",  "ArchiveNotFound",
                                               "PermissionsError",     "InstallError",         "CleanUpError",
                                               "BackupBinaryCreation", "MainBinaryReplacement"};
  if (!v.is_string()) return orv_util::err(Error::invalid_type(describe(v), "enum AppUpdateError"));
  const auto& s = v.get_ref<const std::string&>();
  if (auto e = fs::app::app_update_error_from_string(s)) return *e;
  return orv_util::err(Error::unknown_variant(s, names));
}

Json Codec<fs::app::AppUpdateError>::write(fs::app::AppUpdateError e) {
  return Json(std::string(fs::app::to_string(e)));
}

}  // namespace common::json
