// The local Python library (tree, uploads, deletion) and a user's log files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/system/system_settings.hpp"
#include "orv_util/utf8.hpp"

namespace common::system {

namespace stdfs = std::filesystem;
using error::Error;
using error::IoError;
using orv_util::err;

namespace {

// Gives rejected names the same IoError form as failed system calls, so callers handle one kind of
// error.
Error invalid_input(std::string message) {
  return Error(IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

}  // namespace

orv_util::Result<fs::DirectoryInfo, Error> SystemSettings::get_local_lib_hierarchy() const {
  auto tree = fs::get_directory_hierarchy(local_lib_path());
  if (!tree) return err(Error(tree.error()));
  // Leaves out Python's bytecode files and cache directories, which the interpreter generates
  // itself.
  return fs::filter_directory_info(std::move(tree).value(), {".pyc"}, {"__pycache__"});
}

// Checks and normalises the name, then appends the bytes. A second call with the same name adds to
// the file, so replacing its content means deleting it first.
orv_util::Status<Error> SystemSettings::write_file_to_local_lib(std::string_view name, std::string_view bytes) const {
  // Checked before the name is split: "..\0x" is no ".." component.
  if (orv_util::utf8::has_control(name)) return err(invalid_input("file name must not hold control characters"));
  const stdfs::path given{std::string(name)};
  // Appending an absolute path with / would discard the library path in front of it.
  if (given.has_root_name() || given.has_root_directory()) {
    return err(invalid_input("file name must be relative"));
  }
  stdfs::path rel;
  for (const auto& part : given) {
    if (part == "..") return err(invalid_input("file name must not leave the library"));
    // A trailing slash yields an empty last component. "a/./b/" is reduced to a/b.
    if (part.empty() || part == ".") continue;
    rel /= part;
  }
  // Names such as "." have lost all their components by now and would mean the library itself.
  if (rel.empty()) return err(invalid_input("empty file name"));

  const stdfs::path lib = local_lib_path();
  auto opened = fs::beneath::open_write(lib, rel, fs::beneath::Write::Append);
  if (!opened) return err(Error(IoError::from_errno(opened.error().value(), (lib / rel).string())));
  const int fd = opened->get();
  while (!bytes.empty()) {
    // write may take only part of the data, so the loop drops what was written and goes on with
    // the rest. An interrupted call is repeated. After any other error, the bytes already written
    // stay in the file.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(Error(IoError::from_errno(errno, (lib / rel).string())));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Released first so the handle does not close the descriptor again. The explicit close is there
  // because it can report a late write error, which a destructor would lose.
  const int closing = opened->release();
  if (::close(closing) != 0) return err(Error(IoError::from_errno(errno, (lib / rel).string())));
  return orv_util::Ok{};
}

orv_util::Status<Error> SystemSettings::delete_from_local_lib(
    bool clear_all, const std::optional<std::vector<std::string>>& paths) const {
  const stdfs::path lib = local_lib_path();
  // clear_all takes precedence and paths is then ignored. With neither given, the call succeeds
  // without doing anything.
  if (clear_all) {
    if (auto cleared = fs::beneath::clear_dir(lib, "."); !cleared) return err(Error(cleared.error()));
    return orv_util::Ok{};
  }
  if (!paths) return orv_util::Ok{};
  for (const auto& text : *paths) {
    // Outside the library, the library itself, or reached through a link: skipped.
    const auto rel = fs::beneath::lexically_below(lib, stdfs::path(text));
    if (!rel || *rel == ".") continue;
    // Only links and link loops are skipped here. With any other stat error the entry still goes
    // to remove, which reports the failure.
    auto st = fs::beneath::stat_of(lib, *rel);
    if (!st && st.error() == std::errc::too_many_symbolic_link_levels) continue;
    if (st && S_ISLNK(st->st_mode)) continue;
    auto r = fs::beneath::remove(lib, *rel, fs::beneath::Remove::Any);
    if (!r && r.error() == std::errc::too_many_symbolic_link_levels) continue;
    // The first real failure ends the call; entries removed before it stay removed.
    if (!r) return err(Error(r.error()));
  }
  return orv_util::Ok{};
}

orv_util::Result<std::vector<fs::FileInfo>, Error> SystemSettings::get_user_log_files(std::string_view user) const {
  // The user's name is a path relative to the logs directory.
  auto files = fs::beneath::list_files(local_logs_path(), stdfs::path(std::string(user)), std::string(user));
  if (!files) return err(Error(files.error()));
  return std::move(files).value();
}

}  // namespace common::system
