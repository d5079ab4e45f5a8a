/*
 * Opens, reads, writes, lists and removes entries below a root folder without following links
 * underneath it. A relative path is split into its parts, the root is opened by its resolved path,
 * and walk() then enters one folder at a time through openat. The last part is handled relative to
 * the descriptor of its parent, so renaming a folder on the way does not redirect the work.
 * Resolved roots are shared between threads in a map under a mutex. Paths from outside are first
 * turned into relative ones by lexically_below.
 */
#include "common/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "orv_util/log.hpp"
#include "orv_util/utf8.hpp"

ORV_LOG_TARGET("common::fs");

namespace common::fs::beneath {

namespace stdfs = std::filesystem;
using orv_util::err;
using orv_util::Ok;

namespace {

// errno values go into the generic category, which lets remove() compare an error with std::errc.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }
std::error_code link_in_way() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }
std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }

// O_NOFOLLOW guards just the last component of a path. It is enough here because the calls using
// these flags pass a single name.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::mutex roots_mutex;
std::map<stdfs::path, stdfs::path>& roots() {
  static std::map<stdfs::path, stdfs::path> kept;
  return kept;
}

stdfs::path absolute_of(const stdfs::path& p) {
  std::error_code ec;
  auto a = stdfs::absolute(p, ec);
  // Normalising works on the text alone: "a/../b" becomes "b" without a look at the disk. If no
  // absolute path can be formed, the given one is used.
  return (ec ? p : a).lexically_normal();
}

// The components of a relative path; "." parts dropped. A ".." or a rooted
// path is refused: callers pass what `lexically_below` gave. So is a control
// character: the calls below stop at a NUL, and "..\0" would open "..".
IoResult<std::vector<std::string>> parts_of(const stdfs::path& rel) {
  if (rel.has_root_path() || orv_util::utf8::has_control(rel.native()))
    return err(std::make_error_code(std::errc::permission_denied));
  // Example: "a/./b/" gives {"a", "b"}, and "." gives an empty list, which stands for the root
  // itself.
  std::vector<std::string> out;
  for (const auto& p : rel) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return err(std::make_error_code(std::errc::permission_denied));
    out.push_back(p.string());
  }
  return out;
}

IoResult<Fd> open_root(const stdfs::path& root, bool make) {
  if (make) {
    std::error_code ec;
    stdfs::create_directories(root, ec);
    if (ec) return err(ec);
  }
  const auto real = ORV_TRY(real_root(root));
  // No O_NOFOLLOW here: links in the path of the root are permitted and already resolved by
  // real_root.
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  return Fd(fd);
}

// One folder step below `dir`; with `make` a missing folder is made and a
// link or other non-folder at the name replaced.
IoResult<Fd> step(int dir, const std::string& name, bool make) {
  // A folder just made still has to be opened, which is the next attempt's work. Example: for a
  // link with make set, the first attempt unlinks it and makes a folder, and the second opens that
  // folder. The limit ends the loop if something else keeps changing the name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), kDirFlags);
    if (fd >= 0) return Fd(fd);
    const int e = errno;
    if (e == EINTR) continue;
    if (e != ENOENT && e != ELOOP && e != ENOTDIR) return err(errno_code(e));
    if (e == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY may report a link as not a folder.
      struct stat st {};
      // A regular file or other non-link ends here with ENOTDIR, with or without make; just a link
      // goes on to be replaced.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
        return err(errno_code(ENOTDIR));
    }
    // The two errors are kept apart because remove() takes a missing folder as success but not a
    // link in the way.
    if (!make) return err(e == ENOENT ? errno_code(ENOENT) : link_in_way());
    if (e != ENOENT && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return err(last_error());
    // EEXIST means that someone else created the name in the meantime; the next attempt finds out
    // what it is.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return err(last_error());
  }
  return err(link_in_way());
}

// Enters the first count parts. open_dir passes the full number, while calls on a file stop one
// short: for "a/b/c.txt" the result is the descriptor of b.
IoResult<Fd> walk(const stdfs::path& root, const std::vector<std::string>& parts, std::size_t count, bool make) {
  Fd dir = ORV_TRY(open_root(root, make));
  for (std::size_t i = 0; i < count; ++i) dir = ORV_TRY(step(dir.get(), parts[i], make));
  return dir;
}

// Turns a descriptor opened with O_NONBLOCK into a blocking one of a regular file.
IoStatus require_regular(int fd, std::error_code otherwise) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(last_error());
  // The type is checked on the open descriptor, so the entry cannot be exchanged between check and
  // use. The caller chooses the error for anything but a regular file.
  if (!S_ISREG(st.st_mode)) return err(otherwise);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return err(last_error());
  return Ok{};
}

// Declared ahead because clear_at and remove_tree_at call each other for nested folders.
IoStatus remove_tree_at(int parent, const std::string& name);

// Removes every entry of the open folder `dir`.
IoStatus clear_at(int dir) {
  // closedir also closes the descriptor given to fdopendir, so it gets a copy and the caller keeps
  // its own.
  const int copy = ::dup(dir);
  if (copy < 0) return err(last_error());
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return err(last_error());
  }
  // Names are collected before the first removal, because POSIX leaves open what readdir returns
  // for entries that change during the scan.
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike; only errno tells them apart, so it
  // starts at 0 and is saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return err(errno_code(e));
  for (const auto& n : names) ORV_TRY(remove_tree_at(dir, n));
  return Ok{};
}

IoStatus remove_tree_at(int parent, const std::string& name) {
  struct stat st {};
  // Links are not followed, so a link to a folder is unlinked itself and its target stays. An
  // entry that is already gone counts as removed, here and after both unlinkat calls.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? IoStatus(Ok{}) : IoStatus(err(last_error()));
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent, name.c_str(), kDirFlags);
    if (fd < 0) return err(last_error());
    Fd dir(fd);
    // AT_REMOVEDIR works on empty folders only, so the content has to go first.
    ORV_TRY(clear_at(dir.get()));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return err(last_error());
    return Ok{};
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return err(last_error());
  return Ok{};
}

}  // namespace

IoResult<stdfs::path> real_root(const stdfs::path& root) {
  const stdfs::path key = absolute_of(root);
  std::lock_guard lock(roots_mutex);
  auto& kept = roots();
  // The first successful resolution is kept, so a link in the root's path that changes later does
  // not move the root for this process. Failures are not kept, and a root created later can still
  // be resolved.
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  std::error_code ec;
  auto real = stdfs::canonical(key, ec);
  if (ec) return err(ec);
  if (!stdfs::is_directory(real, ec)) return err(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  kept.emplace(key, real);
  return real;
}

std::optional<stdfs::path> lexically_below(const stdfs::path& root, const stdfs::path& path) {
  if (orv_util::utf8::has_control(path.native())) return std::nullopt;
  const stdfs::path p = absolute_of(path);
  // Compares whole components. With the base "/data", "/data/a/../b.txt" gives "b.txt", "/data"
  // gives "." and "/data2/x" gives nullopt, though its text begins the same.
  auto below = [&](const stdfs::path& base) -> std::optional<stdfs::path> {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
      if (bi->empty()) continue;  // trailing separator of the base
      if (pi == p.end() || *pi != *bi) return std::nullopt;
    }
    stdfs::path rel;
    for (; pi != p.end(); ++pi)
      if (!pi->empty() && *pi != ".") rel /= *pi;
    return rel.empty() ? stdfs::path(".") : rel;
  };
  if (auto r = below(absolute_of(root))) return r;
  // The root may be reached through a link while the path is already resolved, as those from
  // list_files are. An absolute path is therefore also tried against the resolved root.
  if (path.is_absolute()) {
    if (auto real = real_root(root)) return below(*real);
  }
  return std::nullopt;
}

IoResult<Fd> open_dir(const stdfs::path& root, const stdfs::path& rel, bool make) {
  const auto parts = ORV_TRY(parts_of(rel));
  return walk(root, parts, parts.size(), make);
}

IoResult<Fd> open_read(const stdfs::path& root, const stdfs::path& rel) {
  const auto parts = ORV_TRY(parts_of(rel));
  if (parts.empty()) return err(not_found());
  const Fd dir = ORV_TRY(walk(root, parts, parts.size() - 1, false));
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. require_regular refuses
  // such an entry and clears the flag for regular files.
  do fd = ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errno == ELOOP ? link_in_way() : last_error());
  Fd file(fd);
  ORV_TRY(require_regular(file.get(), not_found()));
  return file;
}

IoResult<Fd> open_write(const stdfs::path& root, const stdfs::path& rel, Write mode, mode_t perms) {
  const auto parts = ORV_TRY(parts_of(rel));
  if (parts.empty()) return err(std::make_error_code(std::errc::is_a_directory));
  // Continue expects the folders to exist; the other modes create them.
  const Fd dir = ORV_TRY(walk(root, parts, parts.size() - 1, mode != Write::Continue));
  const char* name = parts.back().c_str();
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Fresh unlinks whatever non-folder is there. Reuse keeps a regular file along with its bytes,
  // as O_TRUNC is not set, and replaces other non-folders.
  if (mode == Write::Fresh || mode == Write::Reuse) {
    struct stat st {};
    bool kept = false;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::is_a_directory));
      kept = mode == Write::Reuse && S_ISREG(st.st_mode);
      if (!kept && ::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) return err(last_error());
    }
    // With O_EXCL the open fails if another entry turns up under the name after the check, instead
    // of using it.
    if (!kept) flags |= O_EXCL;
  } else {
    flags |= O_APPEND;
  }
  int fd;
  do fd = ::openat(dir.get(), name, flags, perms);
  while (fd < 0 && errno == EINTR);
  // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader.
  if (fd < 0) return err(errno == ELOOP || errno == ENXIO ? link_in_way() : last_error());
  Fd file(fd);
  ORV_TRY(require_regular(file.get(), link_in_way()));
  return file;
}

IoResult<std::string> read_from(int fd, std::uint64_t offset) {
  std::string out;
  // An offset that off_t cannot hold lies past any file end, so the result is empty, as for other
  // offsets beyond the end.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return out;
  auto pos = static_cast<off_t>(offset);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  // An offset inside a multi-byte character fails here: in a file holding just "é", offset 1
  // starts at a continuation byte.
  if (!orv_util::utf8::is_valid(out)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return out;
}

IoResult<std::string> read_whole(const stdfs::path& root, const stdfs::path& rel, std::uint64_t limit) {
  const Fd file = ORV_TRY(open_read(root, rel));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return err(last_error());
  auto too_large = [&](std::uint64_t size) {
    orv_util::log::caused(*ORV_LOG, spdlog::level::warn, "Not reading {}: {} bytes, more than {}",
                          (root / rel).string(), size, limit);
    return err(std::make_error_code(std::errc::file_too_large));
  };
  // Checked before reading, so a file known to be too large is not loaded.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));
  auto text = ORV_TRY(read_from(file.get(), 0));
  // A file that grew while it was read.
  if (text.size() > limit) return too_large(text.size());
  return text;
}

IoStatus remove(const stdfs::path& root, const stdfs::path& rel, Remove what) {
  const auto parts = ORV_TRY(parts_of(rel));
  // An empty list would mean the root itself, which must not be removed here.
  if (parts.empty()) return err(std::make_error_code(std::errc::permission_denied));
  auto dir = walk(root, parts, parts.size() - 1, false);
  // A missing parent means that the entry is gone as well, so repeating a removal succeeds.
  if (!dir) return dir.error() == std::errc::no_such_file_or_directory ? IoStatus(Ok{}) : IoStatus(err(dir.error()));
  const char* name = parts.back().c_str();
  struct stat st {};
  if (::fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? IoStatus(Ok{}) : IoStatus(err(last_error()));
  if (S_ISDIR(st.st_mode) && what == Remove::File) return err(make_error_code(Error::NotAFile));
  return remove_tree_at(dir->get(), parts.back());
}

// Empties the folder and keeps it in place.
IoStatus clear_dir(const stdfs::path& root, const stdfs::path& rel) {
  const Fd dir = ORV_TRY(open_dir(root, rel));
  return clear_at(dir.get());
}

IoResult<struct stat> stat_of(const stdfs::path& root, const stdfs::path& rel) {
  const auto parts = ORV_TRY(parts_of(rel));
  // The root has no name below itself, so "." is answered through its own descriptor. Otherwise
  // the walk stops at the parent and a link is described as a link.
  const Fd dir = ORV_TRY(walk(root, parts, parts.empty() ? 0 : parts.size() - 1, false));
  struct stat st {};
  const int r = parts.empty() ? ::fstat(dir.get(), &st)
                              : ::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return err(last_error());
  return st;
}

IoResult<std::vector<FileInfo>> list_files(const stdfs::path& root, const stdfs::path& rel,
                                           const std::optional<std::string>& user_id) {
  const Fd dir = ORV_TRY(open_dir(root, rel));
  // The paths handed out start at the resolved root, a form that lexically_below accepts again.
  const stdfs::path real = ORV_TRY(real_root(root)) / rel.lexically_normal();
  const int copy = ::dup(dir.get());
  if (copy < 0) return err(last_error());
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return err(last_error());
  }
  std::vector<FileInfo> out;
  std::error_code failed;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // One entry that cannot be examined fails the listing as a whole; no partial result is
      // returned.
      failed = last_error();
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const orv_util::time::DateTimeUtc at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    out.push_back(FileInfo{orv_util::utf8::to_lossy(name), at, (real / name).lexically_normal(), user_id});
    // Calls in the loop body may leave errno set, which would later look like a readdir failure.
    errno = 0;
  }
  if (!failed && errno != 0) failed = last_error();
  ::closedir(d);
  if (failed) return err(failed);
  return out;
}

}  // namespace common::fs::beneath
