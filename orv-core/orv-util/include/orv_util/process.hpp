#pragma once
// Suspend, resume and terminate processes named by a process record: the pid
// together with its start time, so a reused pid never reaches another process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv_util/result.hpp"

namespace orv_util::process {

// A process as recorded when it was started or first seen. `start_time` is
// field 22 of /proc/<pid>/stat (clock ticks after boot).
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessRecord&) const = default;
};

// State letter of /proc/<pid>/stat.
enum class ProcessStatus : std::uint8_t {
  Running,      // R
  Sleeping,     // S
  DiskSleep,    // D
  Stopped,      // T
  TracingStop,  // t
  Zombie,       // Z
  Dead,         // X, x
  Idle,         // I
  Other,
};

struct ProcessInfo {
  ProcessRecord record;
  ProcessStatus status = ProcessStatus::Other;
  std::uint32_t parent = 0;  // parent pid (field 4)
  std::uint32_t group = 0;   // process group id (field 5)
  std::uint32_t owner = 0;   // the account of /proc/<pid>
};

struct Error {
  enum class Kind : std::uint8_t {
    NotFound,    // no process with that pid and start time
    NotRunning,  // the process has ended (zombie or dead)
    Os,          // the operating system refused; `os_errno` tells why
  };
  Kind kind = Kind::NotFound;
  int os_errno = 0;

  // "NotFound", "NotRunning", or the operating system's message.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Reads the record of a live pid; NotFound when no such process exists.
Result<ProcessRecord, Error> record_process(std::uint32_t pid);

// The process's current state, or none when the pid is gone or now belongs
// to a process with another start time.
std::optional<ProcessInfo> find_process(const ProcessRecord& record);

// The current state of a live pid, whatever its start time; none when gone.
std::optional<ProcessInfo> read_process(std::uint32_t pid);

// Exists and is neither a zombie nor dead.
bool is_running(const ProcessRecord& record);

// Waits until the process has ended or is gone, for at most `timeout`; true
// then. The wait is the kernel's (a process descriptor), not a poll.
bool wait_ended(const ProcessRecord& record, std::chrono::milliseconds timeout);

// The same for a child of the caller that is not reaped yet, so its pid
// cannot name another process: true once it has ended (it is not reaped).
bool wait_child_ended(std::uint32_t pid, std::chrono::milliseconds timeout);

// Every process of the machine with its status (processes that end while
// the list is read are left out).
std::vector<ProcessInfo> snapshot();

// SIGSTOP, SIGCONT and SIGKILL. Each acts only while the pid still has the
// recorded start time and the process has not ended; otherwise, or when the
// signal cannot be delivered, it returns the error.
Status<Error> pause_process_by_pid(const ProcessRecord& record);
Status<Error> resume_process_by_pid(const ProcessRecord& record);
Status<Error> kill_process_by_pid(const ProcessRecord& record);

// The same signals for every process of the group `pgid` (killpg). The
// caller makes sure the group id still names its group: the leader of a
// group it started is not reaped yet. NotFound when the group is empty.
Status<Error> pause_group(std::uint32_t pgid);
Status<Error> resume_group(std::uint32_t pgid);
Status<Error> kill_group(std::uint32_t pgid);

// The process group of a live pid; none when the pid is gone.
std::optional<std::uint32_t> group_of(std::uint32_t pid);

// A small regular file read whole, without exceptions and without blocking: none when it cannot be opened or
// read (a /proc file of a process that ends while it is read), and for anything not a regular file, a link
// (in the last component) included, and a FIFO or device never waited on.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace orv_util::process
