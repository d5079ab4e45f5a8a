#pragma once
// A program to start directly (argument vector, no shell) with a working
// directory and variables set over the server's own environment.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace common::system::command {

// An owned file descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A started child process; `wait` reaps it by its own pid, `release` leaves
// it to run on and be reaped in the background when it ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Blocks until the child ends: its exit code, or 128 + the signal number.
  orv_util::Result<int, error::Error> wait();
  // The exit status when the child has ended, else none.
  orv_util::Result<std::optional<int>, error::Error> try_wait();
  // Gives the child up: it is never waited for here again.
  void release();

 private:
  pid_t pid_;
};

// Descriptors for the child's standard streams; -1 keeps the server's.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Names the server's environment file set; recipe children do not get them.
void note_file_variable(std::string name);
std::vector<std::string> file_variables();

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> current_dir;
  // Set over the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables the child does not get.
  std::vector<std::string> withheld;

  // The environment the child gets: the server's own without the variables
  // of `env` and `withheld`, then `env` in order.
  std::vector<std::string> environment() const;

  // The launch handed to a command runner.
  orv_util::command::Launch launch(const Stdio& stdio = {}) const;

  // Starts the program (searched on PATH when it has no slash).
  orv_util::Result<Child, error::Error> spawn(const Stdio& stdio = {}) const;
  orv_util::Result<Child, error::Error> spawn(orv_util::command::CommandRunner& runner,
                                              const Stdio& stdio = {}) const;
};

}  // namespace common::system::command
