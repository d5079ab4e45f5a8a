#include "common/system/command.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

extern char** environ;

namespace common::system::command {

using orv_util::err;

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() { reset(); }

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn file actions, released on every path.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};
}  // namespace

orv_util::Result<int, error::Error> Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return err(error::Error(error::IoError::from_errno(errno, "waitpid")));
  }
  return exit_code(status);
}

orv_util::Result<std::optional<int>, error::Error> Child::try_wait() {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return err(error::Error(error::IoError::from_errno(errno, "waitpid")));
  }
  if (r == 0) return std::optional<int>();
  return std::optional<int>(exit_code(status));
}

std::vector<std::string> Command::environment() const {
  std::unordered_set<std::string> overridden;
  for (const auto& [k, v] : env) overridden.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (overridden.count(std::string(entry.substr(0, eq)))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

orv_util::Result<Child, error::Error> Command::spawn(const Stdio& stdio) const {
  FileActions actions;
  auto* fa = &actions.fa;
  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[3] = {stdio.in, stdio.out, stdio.err};
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (sources[i] >= 0) rc = posix_spawn_file_actions_adddup2(fa, sources[i], targets[i]);
  }
  const std::string dir = current_dir ? current_dir->string() : std::string();
  if (rc == 0 && current_dir) rc = posix_spawn_file_actions_addchdir_np(fa, dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc != 0) return err(error::Error(error::IoError::from_errno(rc, "posix_spawn")));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> envs = environment();
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawnp(&pid, program.c_str(), fa, nullptr, argv.data(), envp.data());
  if (rc != 0) return err(error::Error(error::IoError::from_errno(rc, program)));
  return Child(pid);
}

}  // namespace common::system::command
