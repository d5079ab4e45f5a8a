#include "common/system/command.hpp"

#include <unistd.h>

#include <algorithm>

#include <mutex>
#include <unordered_set>

extern char** environ;

namespace common::system::command {

using orv_util::err;
namespace cmd = orv_util::command;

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
int exit_code(const cmd::Output& o) { return o.signal != 0 ? 128 + o.signal : o.exit_code; }

error::Error os_error(const cmd::Error& e, const std::string& what) {
  return error::Error(error::IoError::from_errno(e.os_errno, what));
}
}  // namespace

orv_util::Result<int, error::Error> Child::wait() {
  auto r = cmd::wait_child(pid_);
  if (!r) return err(os_error(r.error(), "waitpid"));
  return exit_code(*r);
}

orv_util::Result<std::optional<int>, error::Error> Child::try_wait() {
  auto r = cmd::try_wait_child(pid_);
  if (!r) return err(os_error(r.error(), "waitpid"));
  if (!*r) return std::optional<int>();
  return std::optional<int>(exit_code(**r));
}

void Child::release() { cmd::reap_in_background(pid_); }

namespace {
std::mutex file_variables_mutex;
std::vector<std::string>& file_variable_names() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void note_file_variable(std::string name) {
  std::lock_guard lock(file_variables_mutex);
  auto& names = file_variable_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::vector<std::string> file_variables() {
  std::lock_guard lock(file_variables_mutex);
  return file_variable_names();
}

std::vector<std::string> Command::environment() const {
  std::unordered_set<std::string> overridden(withheld.begin(), withheld.end());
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

cmd::Launch Command::launch(const Stdio& stdio) const {
  cmd::Launch l;
  l.argv.reserve(args.size() + 1);
  l.argv.push_back(program);
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  if (current_dir) l.cwd = current_dir->string();
  l.env = environment();
  l.in = stdio.in;
  l.out = stdio.out;
  l.err = stdio.err;
  return l;
}

orv_util::Result<Child, error::Error> Command::spawn(const Stdio& stdio) const {
  cmd::SystemRunner runner;
  return spawn(runner, stdio);
}

orv_util::Result<Child, error::Error> Command::spawn(cmd::CommandRunner& runner,
                                                     const Stdio& stdio) const {
  auto pid = runner.spawn(launch(stdio));
  if (!pid) return err(os_error(pid.error(), program));
  return Child(*pid);
}

}  // namespace common::system::command
