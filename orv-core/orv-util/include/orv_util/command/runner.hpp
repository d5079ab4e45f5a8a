#pragma once
// Running operating-system programs: an argument vector (no shell), optional
// standard input, captured standard output and error, an optional timeout;
// or started to run on their own (spawn) and waited for or reaped later.
// Callers take a CommandRunner so tests can record what would have run.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "orv_util/result.hpp"

namespace orv_util::command {

struct Invocation {
  // argv[0] is the program: a path, or a name searched on PATH.
  std::vector<std::string> argv;
  // Written to the program's standard input, which is then closed; without it
  // standard input is /dev/null.
  std::optional<std::string> input;
  // The program is killed when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;

  bool operator==(const Invocation&) const = default;
};

struct Output {
  int exit_code = 0;  // meaningful when signal is 0
  int signal = 0;     // the signal that ended the program, else 0
  std::string out;
  std::string err;

  bool success() const { return signal == 0 && exit_code == 0; }
  // "exit status 3" or "signal 9".
  std::string status_text() const;
};

struct Error {
  enum class Kind : std::uint8_t {
    Start,     // the program could not be started; os_errno tells why
    Io,        // pipes or waiting failed; os_errno tells why
    TimedOut,  // killed after the timeout
  };
  Kind kind = Kind::Start;
  int os_errno = 0;

  // The operating system's message, or "timed out".
  std::string text() const;
  bool operator==(const Error&) const = default;
};

using RunResult = Result<Output, Error>;

// A program started to run on its own.
struct Launch {
  // argv[0] is the program: a path, or a name searched on PATH.
  std::vector<std::string> argv;
  // Working directory; none keeps the server's.
  std::optional<std::string> cwd;
  // The child's whole environment ("NAME=value"); none inherits the server's.
  std::optional<std::vector<std::string>> env;
  // Descriptors for standard input, output and error; -1 keeps the server's.
  int in = -1;
  int out = -1;
  int err = -1;
  // The child leads a process group of its own (group id = its pid). When
  // the server's standard input is a terminal and `in` is not given, the
  // child's is /dev/null: a background group reading the terminal stops.
  bool own_group = false;
  // The child gets SIGKILL when the server ends. It is started from a thread
  // that lives as long as the process (the signal follows the thread that
  // started the child) and checks after arming it that the server is still
  // its parent.
  bool ends_with_server = false;
  // Called with the child's pid while the child waits before its program
  // runs (its process group set); a non-zero error number ends the child
  // unstarted, and the spawn fails with it.
  std::function<int(pid_t)> before_exec;

  // The fields that say what runs (the gate is not compared).
  bool operator==(const Launch& o) const {
    return argv == o.argv && cwd == o.cwd && env == o.env && in == o.in && out == o.out && err == o.err &&
           own_group == o.own_group && ends_with_server == o.ends_with_server;
  }
};

// The server's own environment ("NAME=value") without the variables named in
// `withheld` or set by `set`, then `set` in order: a child's `env` that
// inherits all but some variables.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& withheld = {});

using SpawnResult = Result<pid_t, Error>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program to its end. A non-zero exit is an Output, not an Error.
  virtual RunResult run(const Invocation& invocation) = 0;
  // Starts the program and returns its pid at once. The caller owns the
  // child: it waits for it (wait_child) or hands it to reap_in_background.
  // Runners that start nothing answer a Start error (ENOSYS).
  virtual SpawnResult spawn(const Launch& launch);
};

// Starts real programs with fork and exec (only async-signal-safe calls in
// between: the argument vector, environment and program path are built
// before) and waits on the child's own pid. Every descriptor beyond the
// three standard ones is closed and the child's signal mask is empty.
class SystemRunner final : public CommandRunner {
 public:
  RunResult run(const Invocation& invocation) override;
  SpawnResult spawn(const Launch& launch) override;
};

// Blocks until the spawned child ends and reaps it: its exit code or signal
// (out and err stay empty).
RunResult wait_child(pid_t pid);
// The same without blocking: none while the child still runs.
Result<std::optional<Output>, Error> try_wait_child(pid_t pid);
// The exit of a spawned child that has ended but is not reaped yet (a
// zombie), leaving it unreaped; none while it runs. ECHILD once it is reaped.
Result<std::optional<Output>, Error> peek_child_exit(pid_t pid);
// Reaps the spawned child in the background once it ends, so it never stays
// a zombie; the caller must not wait for it afterwards.
void reap_in_background(pid_t pid);
// The same, handing the child's exit code or signal to `on_end` (on the
// waiter's thread) before it is reaped.
void reap_in_background(pid_t pid, std::function<void(const Output&)> on_end);

}  // namespace orv_util::command
