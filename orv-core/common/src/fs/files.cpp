/*
 * File helpers for writing, copying, deleting, listing and describing trees. Most of them take a
 * path as the operating system does, while delete_files and read_file_content_and_filename confine
 * paths to a base folder through the beneath functions. BufferedWriter owns a descriptor and
 * gathers small pieces into one block, so a write error may show up later, in flush() or close().
 * The two tree functions work as a pair: get_directory_hierarchy builds the nodes, and
 * filter_directory_info thins them out by name.
 */
#include "common/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/fs/beneath.hpp"
#include "orv_util/utf8.hpp"

namespace common::fs {

namespace stdfs = std::filesystem;
using orv_util::err;
using orv_util::Ok;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

IoStatus write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on with the rest: if 60 of 100 bytes
    // are taken, the next round offers 40.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

}  // namespace

IoStatus create_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  // Missing parents get the default mode; just the last folder is private.
  if (dir.has_parent_path()) stdfs::create_directories(dir.parent_path(), ec);
  if (ec) return err(ec);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    if (e != EEXIST) return err(std::error_code(e, std::generic_category()));
    // An existing folder is accepted as it is, and its mode is not changed.
    if (stdfs::is_directory(dir, ec)) return Ok{};
    return err(std::make_error_code(std::errc::not_a_directory));
  }
  // mkdir's mode is reduced by the umask, so it is set again explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return err(last_error());
  return Ok{};
}

IoStatus replace_file(const stdfs::path& target, std::string_view bytes) {
  // The temporary file lies beside the target because rename replaces a file in one step only
  // within one file system. Readers then see either the old content or the new.
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return err(last_error());
  // The flag tells whether the descriptor still needs closing. After close() it must not be closed
  // again, since its number may already belong to another file.
  auto fail = [&](std::error_code e, bool open) -> IoStatus {
    if (open) ::close(fd);
    ::unlink(tmpl.c_str());
    return err(e);
  };
  if (auto w = write_all(fd, bytes.data(), bytes.size()); !w) return fail(w.error(), true);
  // The data has to reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(last_error(), true);
  if (::close(fd) != 0) return fail(last_error(), false);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(last_error(), false);
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok{};
}

namespace {

IoResult<int> open_for_writing(const stdfs::path& path) {
  // An existing file is emptied at once, before the first new byte is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(last_error());
  return fd;
}

IoStatus close_fd(int fd) {
  // On Linux the descriptor is released even when close reports EINTR. A retry could hit another
  // file, so this counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return err(last_error());
  return Ok{};
}

// Reads from the current position to the end and checks the text is UTF-8.
IoResult<std::string> read_text(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!orv_util::utf8::is_valid(out)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return out;
}

IoResult<std::string> read_file_at(const stdfs::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  IoResult<std::string> result = std::string();
  // A larger offset lies past any file end and leaves the result empty. Seeking past the end is
  // permitted too, and the read then finds nothing.
  if (offset <= static_cast<std::uint64_t>(LLONG_MAX)) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      result = err(last_error());
    } else {
      result = read_text(fd);
    }
  }
  ::close(fd);
  return result;
}

orv_util::time::DateTimeUtc modified(const struct stat& st) {
  return orv_util::time::DateTimeUtc{std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

std::string name_of(const stdfs::path& path) { return orv_util::utf8::to_lossy(path.filename().string()); }

// Final component, ignoring a trailing separator ("a/b/" names "b").
std::string dir_name_of(const stdfs::path& path) { return name_of(path.has_filename() ? path : path.parent_path()); }

// Iterates a directory, stopping at the first entry that cannot be read.
template <class F>
IoStatus for_each_entry(const stdfs::path& dir, F&& f) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return err(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(ec);
    ORV_TRY(f(*it));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up here.
  if (ec) return err(ec);
  return Ok{};
}

IoResult<struct stat> lstat_of(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err(last_error());
  return st;
}

}  // namespace

// Takes over the descriptor; close() or the destructor releases it.
BufferedWriter::BufferedWriter(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), len_(std::exchange(other.len_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

// A failure while writing the remaining bytes is lost here. Callers that need to know call close()
// first.
BufferedWriter::~BufferedWriter() { (void)close(); }

IoStatus BufferedWriter::write(std::string_view bytes) {
  if (fd_ < 0) return err(std::make_error_code(std::errc::bad_file_descriptor));
  // If a piece does not fit, the buffered bytes go out first, which keeps the order. A piece at
  // least as large as the buffer is then written directly, and a smaller one starts the next
  // block.
  if (len_ + bytes.size() > kBufferSize) {
    ORV_TRY(flush());
    if (bytes.size() >= kBufferSize) return write_all(fd_, bytes.data(), bytes.size());
  }
  std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return Ok{};
}

IoStatus BufferedWriter::flush() {
  if (fd_ < 0) return err(std::make_error_code(std::errc::bad_file_descriptor));
  // The length is reset before writing, so after a failure a later close() does not send the same
  // bytes again.
  const std::size_t n = std::exchange(len_, 0);
  return write_all(fd_, buf_.get(), n);
}

IoStatus BufferedWriter::close() {
  if (fd_ < 0) return Ok{};
  auto flushed = flush();
  // The descriptor is closed even if the flush failed, and the flush error is then the one
  // reported. A second close() finds -1 and succeeds.
  auto closed = close_fd(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  return closed;
}

IoResult<BufferedWriter> create_file(const stdfs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ec);
  if (ec) return err(ec);
  return BufferedWriter(ORV_TRY(open_for_writing(path)));
}

IoStatus copy_file(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) stdfs::create_directories(to.parent_path(), ec);
  if (!ec) stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return err(ec);
  return Ok{};
}

// Overwrites in place, so a reader may see a partial file; replace_file avoids that. The parent
// folder must exist.
IoStatus write_to_file(const stdfs::path& path, std::string_view bytes) {
  const int fd = ORV_TRY(open_for_writing(path));
  auto written = write_all(fd, bytes.data(), bytes.size());
  auto closed = close_fd(fd);
  if (!written) return written;
  return closed;
}

IoStatus delete_file(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::status(path, ec);
  // A missing file counts as deleted, so callers need not check first.
  if (ec || !stdfs::exists(st)) return Ok{};
  // status follows links, so a link to a regular file passes this test; remove then takes away the
  // link and not its target.
  if (!stdfs::is_regular_file(st)) return err(make_error_code(Error::NotAFile));
  stdfs::remove(path, ec);
  if (ec) return err(ec);
  return Ok{};
}

IoStatus delete_dir(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::status(path, ec);
  // As in delete_file, a missing path is a success.
  if (ec || !stdfs::exists(st)) return Ok{};
  if (!stdfs::is_directory(st)) return err(make_error_code(Error::NotADirectory));
  stdfs::remove_all(path, ec);
  if (ec) return err(ec);
  return Ok{};
}

// Despite the general name, just the "static" subfolder of from is copied. If there is none, the
// result is still a success and to itself is not created.
IoStatus copy_dir(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
  std::error_code ec;
  const auto st = stdfs::status(from, ec);
  if (ec || !stdfs::exists(st)) return err(make_error_code(Error::DoesNotExist));
  if (!stdfs::is_directory(st)) return err(make_error_code(Error::NotADirectory));
  // symlink_status also notices a link whose target is missing, so such a link counts as existing.
  if (!overwrite && stdfs::exists(stdfs::symlink_status(to, ec)))
    return err(std::make_error_code(std::errc::file_exists));
  if (to.has_parent_path()) {
    stdfs::create_directories(to.parent_path(), ec);
    if (ec) return err(ec);
  }
  std::vector<stdfs::path> kept;
  const auto listed = for_each_entry(from, [&](const stdfs::directory_entry& e) -> IoStatus {
    std::error_code dir_ec;
    if (e.path().filename() == "static" && stdfs::is_directory(e.path(), dir_ec)) kept.push_back(e.path());
    return Ok{};
  });
  if (!listed) return err(listed.error());
  const auto other = std::make_error_code(std::errc::io_error);
  for (const auto& dir : kept) {
    stdfs::create_directories(to, ec);
    if (!ec)
      stdfs::copy(dir, to / "static", stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing, ec);
    if (ec) return err(other);
  }
  return Ok{};
}

std::optional<EntryMetadata> find_newest_file(std::vector<EntryMetadata> entries) {
  if (entries.empty()) return std::nullopt;
  auto later = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
  };
  std::size_t newest = 0;
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (later(entries[i].second, entries[newest].second)) newest = i;
  return std::move(entries[newest]);
}

IoResult<std::string> read_file_from_seek(const stdfs::path& path, std::uint64_t offset) {
  return read_file_at(path, offset);
}

IoResult<std::vector<FileInfo>> find_files_in_directory(const stdfs::path& dir,
                                                        const std::optional<std::string>& user_id) {
  std::vector<FileInfo> out;
  const auto listed = for_each_entry(dir, [&](const stdfs::directory_entry& e) -> IoStatus {
    const struct stat st = ORV_TRY(lstat_of(e.path()));
    // Folders and links are left out, and the search does not go into subfolders.
    if (!S_ISREG(st.st_mode)) return Ok{};
    std::error_code ec;
    // An entry that vanishes between listing and this call fails the whole search.
    auto canonical = stdfs::canonical(e.path(), ec);
    if (ec) return err(ec);
    out.push_back(FileInfo{name_of(e.path()), modified(st), std::move(canonical), user_id});
    return Ok{};
  });
  if (!listed) return err(listed.error());
  return out;
}

IoResult<DirectoryInfo> get_directory_hierarchy(const stdfs::path& dir) {
  std::vector<DirectoryInfo> children;
  const auto listed = for_each_entry(dir, [&](const stdfs::directory_entry& e) -> IoStatus {
    const struct stat st = ORV_TRY(lstat_of(e.path()));
    // Links are skipped, so a link back to a parent folder cannot make the recursion endless.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Ok{};
    if (S_ISDIR(st.st_mode)) {
      children.push_back(ORV_TRY(get_directory_hierarchy(e.path())));
    } else {
      // A file gets no child list, while a folder gets one even if it is empty.
      // filter_directory_info tells the two apart by this.
      children.push_back(DirectoryInfo{name_of(e.path()), modified(st), e.path(), std::nullopt, std::nullopt});
    }
    return Ok{};
  });
  if (!listed) return err(listed.error());
  // A folder carries the time of this scan, not its modification time.
  return DirectoryInfo{dir_name_of(dir), orv_util::time::now(), dir, std::nullopt, std::move(children)};
}

DirectoryInfo filter_directory_info(DirectoryInfo node, const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& names) {
  // The top node is not tested against the lists, only its descendants are.
  if (!node.children) return node;
  auto excluded = [&](const std::string& name) {
    for (const auto& n : names)
      if (name == n) return true;
    const auto dot = name.rfind('.');
    // A name without a dot, or with its last dot in front like ".env", has no extension. Otherwise
    // the text from the last dot on is compared, so "a.tar.gz" matches ".gz"; the listed
    // extensions need their dot.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot);
    for (const auto& e : extensions)
      if (ext == e) return true;
    return false;
  };
  std::vector<DirectoryInfo> kept;
  for (auto& child : *node.children)
    if (!excluded(child.name)) kept.push_back(filter_directory_info(std::move(child), extensions, names));
  node.children = std::move(kept);
  return node;
}

IoResult<std::vector<std::string>> delete_files(const stdfs::path& base, const std::vector<std::string>& paths) {
  std::vector<std::string> removed;
  // The paths are handled in order up to the first failure; files removed before that stay
  // removed.
  for (const auto& p : paths) {
    const auto rel = beneath::lexically_below(base, p);
    // "." is the base folder itself, which is refused like a path outside it.
    if (!rel || *rel == ".") return err(std::make_error_code(std::errc::permission_denied));
    // beneath::remove accepts a missing file and unlinks a link. The lookup here is what turns
    // both into errors.
    const struct stat st = ORV_TRY(beneath::stat_of(base, *rel));
    if (S_ISLNK(st.st_mode)) return err(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    ORV_TRY(beneath::remove(base, *rel, beneath::Remove::File));
    removed.push_back(p);
  }
  return removed;
}

IoResult<std::pair<std::string, std::string>> read_file_content_and_filename(const stdfs::path& base,
                                                                             const stdfs::path& path) {
  const auto rel = beneath::lexically_below(base, path);
  if (!rel || *rel == ".") return err(std::make_error_code(std::errc::permission_denied));
  // Applies read_whole's default size limit and its UTF-8 check.
  std::string content = ORV_TRY(beneath::read_whole(base, *rel));
  return std::pair{std::move(content), name_of(path)};
}

}  // namespace common::fs
