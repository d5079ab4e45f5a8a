/*
 * Closes owned file descriptors once and keeps a process-wide list of distinct names behind a
 * mutex.
 */
#include "common/system/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace common::system::command {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this test a self-move would close the descriptor it should keep. The exchange leaves
  // -1 in the source, so its destructor closes nothing.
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
  // The copy is made while the lock is held.
  return file_variable_names();
}

}  // namespace common::system::command
