#pragma once
// Owned descriptors and the names of the variables the server's environment
// file set. Programs are started through orv_util::command (Launch, runner).

#include <string>
#include <utility>
#include <vector>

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

// Names the server's environment file set; recipe children do not get them.
void note_file_variable(std::string name);
std::vector<std::string> file_variables();

}  // namespace common::system::command
