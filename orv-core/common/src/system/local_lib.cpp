// The local Python library (tree, uploads, deletion) and a user's log files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fs/files.hpp"
#include "common/system/system_settings.hpp"

namespace common::system {

namespace stdfs = std::filesystem;
using error::Error;
using error::IoError;
using orv_util::err;

namespace {

Error io(const std::error_code& ec) { return Error(IoError{ec, ec.message()}); }
Error invalid_input(std::string message) {
  return Error(IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

// The path without "." parts, each ".." taking away the part before it, and
// without a trailing separator.
stdfs::path normalise(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.empty() && n.filename().empty() && n != n.root_path()) n = n.parent_path();
  return n;
}

bool is_inside(const stdfs::path& p, const stdfs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

}  // namespace

orv_util::Result<fs::DirectoryInfo, Error> SystemSettings::get_local_lib_hierarchy() const {
  auto tree = fs::get_directory_hierarchy(local_lib_path());
  if (!tree) return err(io(tree.error()));
  return fs::filter_directory_info(std::move(tree).value(), {".pyc"}, {"__pycache__"});
}

orv_util::Status<Error> SystemSettings::write_file_to_local_lib(std::string_view name,
                                                                std::string_view bytes) const {
  const stdfs::path given{std::string(name)};
  if (given.has_root_name() || given.has_root_directory()) {
    return err(invalid_input("file name must be relative"));
  }
  stdfs::path rel;
  for (const auto& part : given) {
    if (part == "..") return err(invalid_input("file name must not leave the library"));
    if (part.empty() || part == ".") continue;
    rel /= part;
  }
  if (rel.empty()) return err(invalid_input("empty file name"));

  const stdfs::path target = local_lib_path() / rel;
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) return err(io(ec));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return err(Error(IoError::from_errno(errno, target.string())));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(Error(IoError::from_errno(e, target.string())));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return err(Error(IoError::from_errno(errno, target.string())));
  return orv_util::Ok{};
}

orv_util::Status<Error> SystemSettings::delete_from_local_lib(
    bool clear_all, const std::optional<std::vector<std::string>>& paths) const {
  const stdfs::path lib = local_lib_path();
  std::error_code ec;
  if (clear_all) {
    if (!stdfs::exists(lib, ec)) {
      return err(io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    stdfs::remove_all(lib, ec);
    if (!ec) stdfs::create_directory(lib, ec);
    if (ec) return err(io(ec));
    return orv_util::Ok{};
  }
  if (!paths) return orv_util::Ok{};
  const stdfs::path base = normalise(lib);
  for (const auto& text : *paths) {
    const stdfs::path p = normalise(stdfs::path(text));
    if (!is_inside(p, base)) continue;
    auto r = stdfs::is_directory(p, ec) ? fs::delete_dir(p) : fs::delete_file(p);
    if (!r) return err(io(r.error()));
  }
  return orv_util::Ok{};
}

orv_util::Result<std::vector<fs::FileInfo>, Error> SystemSettings::get_user_log_files(
    std::string_view user) const {
  auto files = fs::find_files_in_directory(user_logs_path(user), std::string(user));
  if (!files) return err(io(files.error()));
  return std::move(files).value();
}

}  // namespace common::system
