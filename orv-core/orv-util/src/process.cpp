/*
 * Inspects, signals and waits for Linux processes through /proc, process descriptors and process
 * groups. A ProcessRecord pairs a pid with the start time of its process, so a pid that has been
 * reused is not taken for the recorded process. Callers obtain a record while the process is alive
 * and later pass it to the lookup, signal and wait functions, which read the stat file again and
 * compare start times. Functions that take a bare pid or group id make no such comparison.
 */
#include "orv_util/process.hpp"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace orv_util::process {

namespace {

// Reads /proc/<pid>/stat; none when the process does not exist.
std::optional<ProcessInfo> read_stat(std::uint32_t pid) {
  // pid_t is a signed int, so larger values would turn negative, and zero or negative ids have
  // special meanings in system calls.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  // The owner comes from the open descriptor, not from a second lookup of the path, so it belongs
  // to the same process as the text read.
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view s(buf, static_cast<std::size_t>(n));
  // "pid (comm) state f4 f5 ...": comm may hold spaces and parentheses.
  const auto close_paren = s.rfind(')');
  // Searching from the end finds the parenthesis that closes the name, even in "7 (a) b) S 1". The
  // length check ensures that a state letter follows, so rest[0] exists.
  if (close_paren == std::string_view::npos || close_paren + 2 >= s.size()) return std::nullopt;
  std::string_view rest = s.substr(close_paren + 2);
  ProcessInfo info;
  info.record.pid = pid;
  switch (rest[0]) {
    case 'R': info.status = ProcessStatus::Running; break;
    case 'S': info.status = ProcessStatus::Sleeping; break;
    case 'D': info.status = ProcessStatus::DiskSleep; break;
    case 'T': info.status = ProcessStatus::Stopped; break;
    case 't': info.status = ProcessStatus::TracingStop; break;
    case 'Z': info.status = ProcessStatus::Zombie; break;
    case 'X':
    case 'x': info.status = ProcessStatus::Dead; break;
    case 'I': info.status = ProcessStatus::Idle; break;
    default: info.status = ProcessStatus::Other;
  }
  if (!owned) return std::nullopt;
  info.owner = st.st_uid;
  // Reads the digits at the front of `rest` and fails when there are none, which includes a
  // negative number.
  auto number = [&rest](std::uint64_t& out) {
    out = 0;
    std::size_t i = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      out = out * 10 + static_cast<unsigned>(rest[i] - '0');
    return i > 0;
  };
  // Field 22 is the 20th field after the comm (field 3 being the first).
  for (int field = 3; field < 22; ++field) {
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp + 1);
    // The field just passed is `field`, so `rest` now begins with the next one: the parent pid
    // (field 4) after field 3, and the process group (field 5) after field 4.
    if (field == 3) {
      std::uint64_t parent = 0;
      if (!number(parent)) return std::nullopt;
      info.parent = static_cast<std::uint32_t>(parent);
    }
    if (field == 4) {
      std::uint64_t group = 0;
      if (!number(group)) return std::nullopt;
      info.group = static_cast<std::uint32_t>(group);
    }
  }
  // The loop has stopped at field 22, the start time in clock ticks since boot.
  if (!number(info.record.start_time)) return std::nullopt;
  return info;
}

// A zombie has exited and only waits for its parent to collect it, so it counts as ended although
// /proc still lists it. A stopped process does not count as ended.
bool ended(ProcessStatus s) { return s == ProcessStatus::Zombie || s == ProcessStatus::Dead; }

Status<Error> send(const ProcessRecord& record, int sig) {
  if (record.pid == 0 || record.pid > static_cast<std::uint32_t>(INT_MAX)) return err(Error{Error::Kind::NotFound});
  // The pidfd pins the process: once the start time checks out, the signal
  // cannot reach a later owner of the same pid.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(record.pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return err(Error{Error::Kind::NotFound});
    return err(Error{Error::Kind::Os, errno});
  }
  Status<Error> result = Ok{};
  // Must follow the opening of the descriptor. If the check came first, the process could end and
  // its pid be reused before the descriptor was opened.
  const auto info = read_stat(record.pid);
  if (!info || info->record.start_time != record.start_time) {
    result = err(Error{Error::Kind::NotFound});
  } else if (ended(info->status)) {
    result = err(Error{Error::Kind::NotRunning});
  } else if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) {
    // ESRCH here means that the process ended after the check above.
    result = errno == ESRCH ? err(Error{Error::Kind::NotRunning}) : err(Error{Error::Kind::Os, errno});
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string Error::text() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::NotRunning: return "NotRunning";
    case Kind::Os: return std::strerror(os_errno);
  }
  return {};
}

Result<ProcessRecord, Error> record_process(std::uint32_t pid) {
  // The start time is whatever the pid has now, so the record should be taken while the caller
  // knows that the pid still belongs to the intended process.
  const auto info = read_stat(pid);
  if (!info) return err(Error{Error::Kind::NotFound});
  return info->record;
}

std::optional<ProcessInfo> find_process(const ProcessRecord& record) {
  auto info = read_stat(record.pid);
  if (!info || info->record.start_time != record.start_time) return std::nullopt;
  return info;
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) { return read_stat(pid); }

bool is_running(const ProcessRecord& record) {
  const auto info = find_process(record);
  return info && !ended(info->status);
}

namespace {

// A process descriptor turns readable when its process ends. False when the
// wait timed out; true when it ended, or no descriptor could be had (the pid
// is gone, `still` then tells).
template <class Still>
bool wait_on_pidfd(std::uint32_t pid, std::chrono::milliseconds timeout, Still still) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // Opening can also fail while the process lives, for instance when no descriptors are left.
  // `still` then decides at once, without waiting.
  if (fd < 0) return !still();
  // A fixed deadline on the steady clock: a wait interrupted by a signal resumes with only the
  // time left, and changes to the system time have no effect.
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool ended_now = !still();  // checked once the descriptor pins the pid
  while (!ended_now) {
    // Rounds up, so that 0.4 ms left becomes a wait of 1 ms; rounding down to 0 would give up
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A deadline already passed gives a negative rest, which poll would take as waiting without
    // limit, hence the floor of 0.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    // After a timeout the state is checked once more, so a process that ended at the last moment
    // is still reported as ended.
    ended_now = r > 0 || !still();
    if (r <= 0) break;
  }
  ::close(fd);
  return ended_now;
}

}  // namespace

bool wait_ended(const ProcessRecord& record, std::chrono::milliseconds timeout) {
  return wait_on_pidfd(record.pid, timeout, [&] { return is_running(record); });
}

bool wait_child_ended(std::uint32_t pid, std::chrono::milliseconds timeout) {
  // A bare pid is enough for a child that has not been reaped, since the system keeps its pid
  // reserved until then. This wait does not reap it.
  return wait_on_pidfd(pid, timeout, [&] {
    const auto info = read_stat(pid);
    return info && !ended(info->status);
  });
}

std::vector<ProcessInfo> snapshot() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    std::uint64_t pid = 0;
    const char* p = e->d_name;
    // Stops reading digits once the value passes INT_MAX, so a long name cannot overflow it.
    for (; *p >= '0' && *p <= '9' && pid <= INT_MAX; ++p) pid = pid * 10 + (*p - '0');
    // Keeps only names made up entirely of digits; "self" fails at its first character.
    if (*p != '\0' || p == e->d_name || pid > INT_MAX) continue;
    // A process that ended after its directory entry was listed is left out, so the result is not
    // a picture of one single instant.
    if (auto info = read_stat(static_cast<std::uint32_t>(pid))) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

namespace {

Status<Error> send_group(std::uint32_t pgid, int sig) {
  // 0 and 1 would reach the caller's own group and init's.
  if (pgid <= 1 || pgid > static_cast<std::uint32_t>(INT_MAX)) return err(Error{Error::Kind::NotFound});
  // Succeeds when at least one member could be signalled. No start time is compared, so the caller
  // must know that the group id is still the one it means.
  if (::killpg(static_cast<pid_t>(pgid), sig) == 0) return Ok{};
  if (errno == ESRCH) return err(Error{Error::Kind::NotFound});
  return err(Error{Error::Kind::Os, errno});
}

}  // namespace

Status<Error> pause_process_by_pid(const ProcessRecord& record) { return send(record, SIGSTOP); }
Status<Error> resume_process_by_pid(const ProcessRecord& record) { return send(record, SIGCONT); }
Status<Error> kill_process_by_pid(const ProcessRecord& record) { return send(record, SIGKILL); }

Status<Error> pause_group(std::uint32_t pgid) { return send_group(pgid, SIGSTOP); }
Status<Error> resume_group(std::uint32_t pgid) { return send_group(pgid, SIGCONT); }
Status<Error> kill_group(std::uint32_t pgid) { return send_group(pgid, SIGKILL); }

std::optional<std::uint32_t> group_of(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const pid_t g = ::getpgid(static_cast<pid_t>(pid));
  if (g < 0) return std::nullopt;
  return static_cast<std::uint32_t>(g);
}

std::optional<std::string> read_small_file(const std::string& path) {
  // Not blocking on the open of a FIFO or device, and not following a link; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the opened file, not the path, so the file cannot be exchanged between the check and
  // the reading.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads to the end of the file and does not rely on the reported size, which is 0 for many files
  // under /proc.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what was collected, so callers never get part of a file as if it were
    // whole.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orv_util::process
