/*
 * Keeps queued jobs in a file of equal slots, so that they can be found again after a restart.
 * Records are written one after another from slot 0, each starting on a slot boundary, and a
 * reader stops at the first header that does not check out. Finished records are marked in place,
 * and once none is live the first header is zeroed and writing starts over. Journal::open zeroes
 * that header too, so read_waiting has to run before it or the waiting records are lost.
 */
#include "orv_app_lib/jobs/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::jobs");

namespace orv_app_lib::jobs::journal {

namespace {

// A record: magic, payload length, checksum, state, 3 spare bytes, the time
// queued (ns since the epoch), then the payload: the name, '\n', the argument.
constexpr std::uint32_t kMagic = 0x4A56524F;
// Three 4-byte fields fill bytes 0 to 11, the state and spare bytes 12 to 15, and the time 16 to
// 23.
constexpr std::size_t kHeader = 24;
constexpr std::size_t kStateAt = 12;
constexpr char kWaiting = 1;
constexpr char kDone = 2;

// Rounds up: a payload of kSlotBytes - kHeader bytes fills one slot, and one byte more takes two.
std::size_t slots_for(std::size_t payload) { return (kHeader + payload + kSlotBytes - 1) / kSlotBytes; }

// A 32-bit FNV-1a hash over the length, the time and the payload. The state byte is left out, so
// marking a record done by overwriting that one byte does not break its checksum.
std::uint32_t checksum(std::int64_t at, const char* payload, std::size_t n) {
  std::uint32_t h = 2166136261u;
  auto mix = [&](const void* p, std::size_t len) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < len; ++i) h = (h ^ b[i]) * 16777619u;
  };
  const auto len = static_cast<std::uint32_t>(n);
  mix(&len, sizeof len);
  mix(&at, sizeof at);
  mix(payload, n);
  return h;
}

// Reads errno, so it has to be called before close or any other call that may change it.
std::string os_error(const std::filesystem::path& path, const char* what) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, const char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    // A call interrupted by a signal is tried again, and a short write carries on from where it
    // stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the end of the file, so a record that is cut short counts as a failure.
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

std::int64_t to_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

orv_util::Result<std::vector<Entry>, std::string> read_waiting(const std::filesystem::path& path) {
  std::vector<Entry> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return orv_util::err(os_error(path, "Cannot open"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto why = os_error(path, "Cannot read");
    ::close(fd);
    return orv_util::err(std::move(why));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = 0;
  std::string payload;
  while (at + kHeader <= size) {
    char head[kHeader];
    if (!read_all(fd, head, kHeader, static_cast<off_t>(at))) break;
    std::uint32_t magic = 0, len = 0, sum = 0;
    std::int64_t ns = 0;
    std::memcpy(&magic, head, 4);
    std::memcpy(&len, head + 4, 4);
    std::memcpy(&sum, head + 8, 4);
    std::memcpy(&ns, head + 16, 8);
    // The length is checked against the file size before payload is resized, so a damaged one
    // cannot ask for more memory than the file holds. A bad record ends the scan, because the next
    // one can only be found through this length.
    if (magic != kMagic || at + kHeader + len > size) break;
    payload.resize(len);
    if (!read_all(fd, payload.data(), len, static_cast<off_t>(at + kHeader))) break;
    if (checksum(ns, payload.data(), len) != sum) break;
    if (head[kStateAt] == kWaiting) {
      // The first newline splits the two parts, so an argument may contain newlines but a name may
      // not.
      const auto cut = payload.find('\n');
      if (cut != std::string::npos)
        out.push_back(
            Entry{payload.substr(0, cut), payload.substr(cut + 1),
                  std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))),
                  at / kSlotBytes});
    }
    // Done records are left out of the result but still stepped over here.
    at += slots_for(len) * kSlotBytes;
  }
  ::close(fd);
  return out;
}

orv_util::Status<std::string> mark_done(const std::filesystem::path& path, const std::vector<std::uint64_t>& records) {
  if (records.empty()) return orv_util::Ok{};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return orv_util::err(os_error(path, "Cannot open"));
  bool ok = true;
  // After a failed write the && skips the remaining writes and the sync, which leaves errno as it
  // was for the message below.
  for (auto r : records) ok = ok && write_all(fd, &kDone, 1, static_cast<off_t>(r * kSlotBytes + kStateAt));
  ok = ok && ::fdatasync(fd) == 0;
  auto why = ok ? std::string() : os_error(path, "Cannot write");
  ::close(fd);
  if (!ok) return orv_util::err(std::move(why));
  return orv_util::Ok{};
}

orv_util::Status<std::string> empty(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return orv_util::Ok{};
    return orv_util::err(os_error(path, "Cannot open"));
  }
  const char zero[kHeader] = {};
  // Zeroing the first header is enough: reading starts at slot 0, so whatever follows is no longer
  // reached.
  const bool ok = write_all(fd, zero, kHeader, 0) && ::fdatasync(fd) == 0;
  auto why = ok ? std::string() : os_error(path, "Cannot empty");
  ::close(fd);
  if (!ok) return orv_util::err(std::move(why));
  return orv_util::Ok{};
}

orv_util::Result<std::unique_ptr<Journal>, std::string> Journal::open(const std::filesystem::path& path,
                                                                      std::size_t slots) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return orv_util::err(os_error(path, "Cannot open"));
  const auto bytes = static_cast<off_t>(slots * kSlotBytes);
  struct stat st {};
  // The mode given to open applies only when the file is created, so an existing one is set here.
  int rc = ::fchmod(fd, 0600);
  if (rc == 0) rc = ::fstat(fd, &st);
  if (rc == 0 && st.st_size > bytes) rc = ::ftruncate(fd, bytes);
  if (rc == 0) {
    // Reserves the disk space up front, so later appends do not run out of it. The call returns
    // its error number instead of setting errno, and os_error needs it there.
    rc = ::posix_fallocate(fd, 0, bytes);
    if (rc != 0) errno = rc;
  }
  if (rc == 0) {
    // Nothing waits in it from here on.
    const char zero[kHeader] = {};
    rc = write_all(fd, zero, kHeader, 0) && ::fdatasync(fd) == 0 ? 0 : -1;
  }
  if (rc != 0) {
    auto why = os_error(path, "Cannot reserve the audit journal");
    ::close(fd);
    return orv_util::err(std::move(why));
  }
  // The Journal takes over the descriptor and closes it in its destructor.
  return std::unique_ptr<Journal>(new Journal(path, fd, slots));
}

Journal::~Journal() { ::close(fd_); }

bool Journal::full() const { return full_.load(); }

std::vector<std::uint64_t> Journal::append(const std::vector<const Entry*>& entries) {
  std::vector<std::uint64_t> records;
  std::lock_guard lk(mu_);
  std::string buf;
  std::size_t slot = used_;
  for (const Entry* e : entries) {
    const std::size_t len = e->name.size() + 1 + e->arg.size();
    const std::size_t need = slots_for(len);
    // Stops at the first entry that does not fit, even if a later one would, so the returned slots
    // match the front of entries in order.
    if (slot + need > slots_) break;
    const std::size_t start = buf.size();
    buf.resize(start + need * kSlotBytes, '\0');
    char* p = buf.data() + start;
    const std::int64_t ns = to_ns(e->queued_at);
    const auto n32 = static_cast<std::uint32_t>(len);
    std::memcpy(p + kHeader, e->name.data(), e->name.size());
    p[kHeader + e->name.size()] = '\n';
    std::memcpy(p + kHeader + e->name.size() + 1, e->arg.data(), e->arg.size());
    const std::uint32_t sum = checksum(ns, p + kHeader, len);
    std::memcpy(p, &kMagic, 4);
    std::memcpy(p + 4, &n32, 4);
    std::memcpy(p + 8, &sum, 4);
    p[kStateAt] = kWaiting;
    std::memcpy(p + 16, &ns, 8);
    records.push_back(slot);
    slot += need;
  }
  if (records.empty()) return records;
  // The slot after the last record reads as the end.
  if (slot < slots_) buf.resize(buf.size() + kHeader, '\0');
  // One sync covers the whole batch. used_ moves on only after it succeeds, so a failed batch
  // returns no slots and the next append writes over the same place.
  if (!write_all(fd_, buf.data(), buf.size(), static_cast<off_t>(used_ * kSlotBytes)) || ::fdatasync(fd_) != 0) {
    ORV_LOG->error("{}", os_error(path_, "Cannot write"));
    return {};
  }
  used_ = slot;
  live_ += records.size();
  full_ = used_ >= slots_;
  return records;
}

void Journal::done(const std::vector<std::uint64_t>& records) {
  if (records.empty()) return;
  std::lock_guard lk(mu_);
  bool ok = true;
  // The write stands before && ok so that each record is tried even after an earlier failure,
  // unlike in mark_done.
  for (auto r : records) ok = write_all(fd_, &kDone, 1, static_cast<off_t>(r * kSlotBytes + kStateAt)) && ok;
  // The min keeps the unsigned count from wrapping below zero.
  live_ -= std::min(live_, records.size());
  // The marks need no sync of their own here, because reset_locked syncs the same file and its
  // zeroed header hides the records anyway.
  if (live_ == 0) {
    reset_locked();
    return;
  }
  if (!ok || ::fdatasync(fd_) != 0) ORV_LOG->error("{}", os_error(path_, "Cannot write"));
}

// The caller must hold mu_. If the write fails, used_ and full_ keep their values and the next
// append goes after the old records.
void Journal::reset_locked() {
  const char zero[kHeader] = {};
  if (!write_all(fd_, zero, kHeader, 0) || ::fdatasync(fd_) != 0) {
    ORV_LOG->error("{}", os_error(path_, "Cannot empty"));
    return;
  }
  // Old records past the first header stay in the file. The zero header that append adds after a
  // batch keeps a reader from running on into them.
  used_ = 0;
  full_ = false;
}

}  // namespace orv_app_lib::jobs::journal
