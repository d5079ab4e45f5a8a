#include "orv_util/command/runner.hpp"
#include "orv_util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace orv_util::command {

std::string Output::status_text() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_code);
}

std::string Error::text() const {
  if (kind == Kind::TimedOut) return "timed out";
  return std::strerror(os_errno);
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error os_error(Error::Kind kind, int e) { return Error{kind, e}; }

// Reaps the child; the exit code or signal goes into `out`.
bool reap(pid_t pid, Output& out, int& err) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    err = errno;
    return false;
  }
  if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  else
    out.exit_code = WEXITSTATUS(status);
  return true;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// How a child is set up between fork and exec.
struct ChildSetup {
  bool own_group = false;
  bool ends_with_server = false;
  const std::function<int(pid_t)>* before_exec = nullptr;
};

// The program to execute: a path as given, or the first executable regular
// file of that name on the server's PATH. Searched before the fork.
int resolve_program(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return 0;
  }
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int found = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = std::move(candidate);
        return 0;
      }
      found = EACCES;
    }
    if (colon == std::string_view::npos) return found;
    dirs.remove_prefix(colon + 1);
  }
}

// Closes every descriptor from `from` up to `to` (inclusive); async-signal-safe.
void close_from(unsigned from, unsigned to, long open_max) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  const unsigned last = std::min<unsigned long>(to, static_cast<unsigned long>(open_max));
  for (unsigned fd = from; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) ::close(static_cast<int>(fd));
}

// A child forked and not yet known to have executed its program: the
// read end of the close-on-exec pipe through which it reports a failed exec.
struct Forked {
  int rc = 0;  // 0, or the error number of the fork itself
  pid_t pid = -1;
  Fd report;
  Fd go;  // with a gate: one byte sent lets the child go on to its exec
  const std::function<int(pid_t)>* before_exec = nullptr;
};

// The one place the project starts a program: standard streams from `fds`
// (-1 keeps the server's), every other descriptor closed, default handlers
// and an empty signal mask. An exec that fails is reported by the child
// through a close-on-exec pipe, read by exec_result().
Forked fork_child(const std::string& program, const std::vector<std::string>& args,
                  const std::optional<std::string>& cwd, char* const* envp, const int fds_in[3], ChildSetup setup) {
  Forked out;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[3] = {fds_in[0], fds_in[1], fds_in[2]};
  Fd null_in;
  if (setup.own_group && fds[0] < 0 && ::isatty(STDIN_FILENO) == 1) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.fd < 0) {
      out.rc = errno;
      return out;
    }
    fds[0] = null_in.fd;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.rc = errno;
    return out;
  }
  Fd report_r(report[0]), report_w(report[1]);
  // With a gate the child waits for one byte before it goes on; the end of
  // the pair without one ends it. A socket pair: the byte sent to a child
  // that has failed already raises no SIGPIPE.
  const bool gated = setup.before_exec && *setup.before_exec;
  int go[2] = {-1, -1};
  if (gated && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
    out.rc = errno;
    return out;
  }
  Fd go_r(go[0]), go_w(go[1]);
  const char* dir = cwd ? cwd->c_str() : nullptr;
  const pid_t parent = ::getpid();
  const long open_max = std::max(::sysconf(_SC_OPEN_MAX), 1024L);
  // No handler of the server may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int w = report_w.fd;
    auto fail = [w](int e) {
      (void)!::write(w, &e, sizeof e);
      ::_exit(127);
    };
    if (setup.own_group && ::setpgid(0, 0) != 0) fail(errno);
    if (setup.ends_with_server) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The server ended before the signal was armed.
      if (::getppid() != parent) ::_exit(127);
    }
    if (go_r.fd >= 0) {
      ::close(go_w.fd);
      char byte = 0;
      ssize_t got;
      do {
        got = ::read(go_r.fd, &byte, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) ::_exit(127);
      ::close(go_r.fd);
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      if (fds[i] == i) {
        if (::fcntl(i, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(fds[i], i) < 0) {
        fail(errno);
      }
    }
    if (dir && ::chdir(dir) != 0) fail(errno);
    if (w > 3) close_from(3, static_cast<unsigned>(w) - 1, open_max);
    close_from(static_cast<unsigned>(std::max(w, 2)) + 1, ~0U, open_max);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp);
    fail(errno);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    out.rc = fork_errno;
    return out;
  }
  // Both sides set the group, so it exists whichever runs first.
  if (setup.own_group) (void)::setpgid(pid, pid);
  out.pid = pid;
  out.report = std::move(report_r);
  if (gated) {
    out.go = std::move(go_w);
    out.before_exec = setup.before_exec;
  }
  return out;
}

// Waits until the forked child has executed its program (the pipe closes) or
// reported why it could not (the child is then reaped): 0 or that error.
int exec_result(Forked& f) {
  if (f.rc != 0) return f.rc;
  if (f.go.fd >= 0) {
    if (const int refused = (*f.before_exec)(f.pid); refused != 0) {
      f.go.reset();
      f.report.reset();
      int status = 0;
      while (::waitpid(f.pid, &status, 0) < 0 && errno == EINTR) {}
      return refused;
    }
    const char byte = 1;
    ssize_t sent;
    do {
      sent = ::send(f.go.fd, &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    f.go.reset();
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(f.report.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  f.report.reset();
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(f.pid, &status, 0) < 0 && errno == EINTR) {}
    return child_errno;
  }
  return 0;
}

int start(pid_t& pid, const std::vector<std::string>& args, const std::optional<std::string>& cwd, char* const* envp,
          const int fds_in[3], ChildSetup setup = {}) {
  if (args.empty() || args[0].empty()) return ENOENT;
  std::string program;
  if (const int rc = resolve_program(args[0], program); rc != 0) return rc;
  auto forked = fork_child(program, args, cwd, envp, fds_in, setup);
  pid = forked.pid;
  return exec_result(forked);
}

// Runs `f` on a thread that lives as long as the process.
void on_lasting_thread(const std::function<void()>& f) {
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
  };
  // Never destroyed: the thread uses it until the process ends. A forked
  // copy of the process has no such thread and starts its own.
  static std::mutex create;
  static Worker* current = nullptr;
  static pid_t owner = 0;
  Worker* worker = nullptr;
  {
    std::lock_guard made(create);
    if (!current || owner != ::getpid()) {
      auto* w = new Worker;
      std::thread([w] {
        for (;;) {
          std::unique_lock lock(w->mu);
          w->cv.wait(lock, [w] { return !w->tasks.empty(); });
          auto task = std::move(w->tasks.front());
          w->tasks.pop_front();
          lock.unlock();
          task();
        }
      }).detach();
      current = w;
      owner = ::getpid();
    }
    worker = current;
  }
  std::promise<void> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(worker->mu);
    worker->tasks.emplace_back([&] {
      f();
      done.set_value();
    });
  }
  worker->cv.notify_one();
  result.get();
}

Output exit_of(int status) {
  Output out;
  if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  else
    out.exit_code = WEXITSTATUS(status);
  return out;
}

// The child's exit as waitid reports it; none while it runs.
Result<std::optional<Output>, Error> exit_without_reaping(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
    if (errno != EINTR) return err(os_error(Error::Kind::Io, errno));
  }
  if (info.si_pid == 0) return std::optional<Output>();
  Output out;
  if (info.si_code == CLD_EXITED)
    out.exit_code = info.si_status;
  else
    out.signal = info.si_status;
  return std::optional<Output>(out);
}

}  // namespace

RunResult SystemRunner::run(const Invocation& inv) {
  if (inv.argv.empty() || inv.argv[0].empty()) return err(os_error(Error::Kind::Start, ENOENT));

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return err(os_error(Error::Kind::Io, errno));
  Fd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return err(os_error(Error::Kind::Io, errno));
  Fd err_r(err_p[0]), err_w(err_p[1]);
  // Standard input is a socket so that writing to a program that stopped
  // reading gives EPIPE instead of SIGPIPE.
  Fd in_parent, in_child;
  if (inv.input) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return err(os_error(Error::Kind::Io, errno));
    in_parent = Fd(sp[0]);
    in_child = Fd(sp[1]);
    ::shutdown(in_child.fd, SHUT_WR);
  } else {
    in_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_child.fd < 0) return err(os_error(Error::Kind::Io, errno));
  }

  pid_t pid = 0;
  const int streams[3] = {in_child.fd, out_w.fd, err_w.fd};
  const int rc = start(pid, inv.argv, std::nullopt, environ, streams);
  in_child.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) return err(os_error(Error::Kind::Start, rc));

  const bool timed = inv.timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + (timed ? *inv.timeout : std::chrono::milliseconds(0));
  Output result;
  std::size_t written = 0;
  if (inv.input && inv.input->empty()) in_parent.reset();
  char buf[8192];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_parent.fd >= 0) fds[n++] = {in_parent.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill_and_reap(pid);
        return err(Error{Error::Kind::TimedOut, 0});
      }
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap(pid);
      return err(os_error(Error::Kind::Io, e));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_parent.fd) {
        const std::string& in = *inv.input;
        const ssize_t w = ::send(in_parent.fd, in.data() + written, in.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == in.size()) in_parent.reset();
        continue;
      }
      Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& dst = &src == &out_r ? result.out : result.err;
      const ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0)
        dst.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        src.reset();
    }
  }
  in_parent.reset();
  // Both outputs ended; a program that keeps running still meets its deadline.
  if (timed) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!orv_util::process::wait_child_ended(static_cast<std::uint32_t>(pid),
                                             std::max(left, std::chrono::milliseconds(0)))) {
      kill_and_reap(pid);
      return err(Error{Error::Kind::TimedOut, 0});
    }
  }
  int e = 0;
  if (!reap(pid, result, e)) return err(os_error(Error::Kind::Io, e));
  return result;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& withheld) {
  std::unordered_set<std::string> overridden(withheld.begin(), withheld.end());
  for (const auto& [k, v] : set) overridden.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (overridden.count(std::string(entry.substr(0, entry.find('='))))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

SpawnResult CommandRunner::spawn(const Launch&) { return err(Error{Error::Kind::Start, ENOSYS}); }

SpawnResult SystemRunner::spawn(const Launch& launch) {
  std::vector<char*> envp;
  char* const* env = environ;
  if (launch.env) {
    for (const auto& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const int fds[3] = {launch.in, launch.out, launch.err};
  pid_t pid = 0;
  const ChildSetup setup{launch.own_group, launch.ends_with_server, &launch.before_exec};
  if (!launch.ends_with_server) {
    const int rc = start(pid, launch.argv, launch.cwd, env, fds, setup);
    if (rc != 0) return err(os_error(Error::Kind::Start, rc));
    return pid;
  }
  if (launch.argv.empty() || launch.argv[0].empty()) return err(os_error(Error::Kind::Start, ENOENT));
  std::string program;
  if (const int rc = resolve_program(launch.argv[0], program); rc != 0) return err(os_error(Error::Kind::Start, rc));
  // Only the fork runs on the lasting thread; the wait for the child's exec
  // is the caller's, so spawns of other callers do not queue behind it.
  Forked forked;
  on_lasting_thread([&] { forked = fork_child(program, launch.argv, launch.cwd, env, fds, setup); });
  if (const int rc = exec_result(forked); rc != 0) return err(os_error(Error::Kind::Start, rc));
  return forked.pid;
}

RunResult wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(os_error(Error::Kind::Io, errno));
  }
  return exit_of(status);
}

Result<std::optional<Output>, Error> try_wait_child(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return err(os_error(Error::Kind::Io, errno));
  }
  if (r == 0) return std::optional<Output>();
  return std::optional<Output>(exit_of(status));
}

void reap_in_background(pid_t pid) { reap_in_background(pid, nullptr); }

Result<std::optional<Output>, Error> peek_child_exit(pid_t pid) { return exit_without_reaping(pid, false); }

void reap_in_background(pid_t pid, std::function<void(const Output&)> on_end) {
  // One small waiter per child: waiting on its own pid never takes the exit
  // status of a program that another caller waits for. The exit is handed on
  // while the child is still a zombie, so once it is reaped its exit is known.
  std::thread([pid, on_end = std::move(on_end)] {
    auto ended = exit_without_reaping(pid, true);
    if (ended && *ended && on_end) on_end(**ended);
    auto r = wait_child(pid);
    if (!ended && r && on_end) on_end(*r);
  }).detach();
}

}  // namespace orv_util::command
