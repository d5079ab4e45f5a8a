#pragma once
// The handle pair of a server that runs on threads of its own: a `Running`
// that stops it when it goes, and `Handle` copies that stop it from anywhere.
//
//   struct Core : orv_util::service::Core {
//     void halt() override { /* close, join */ }
//   };
//   auto core = std::make_shared<Core>();
//   core->port = bound_port;
//   return orv_util::service::Running(orv_util::service::Handle(core));

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orv_util::service {

// What a server keeps while it runs. Its stop is taken once: a second caller
// waits until the first has finished it.
class Core {
 public:
  virtual ~Core() = default;
  void stop();
  // Blocks until a stop has finished.
  void wait() const;

  std::uint16_t port = 0;

 protected:
  // Closes and joins everything the server runs; called once, by `stop`.
  virtual void halt() = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// Stops a running server; copies share the server. Safe from any thread,
// repeatedly.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void stop() const {
    if (core_) core_->stop();
  }
  bool valid() const { return static_cast<bool>(core_); }

 private:
  friend class Running;
  std::shared_ptr<Core> core_;
};

// A started server: stopped when it goes.
class Running {
 public:
  explicit Running(Handle h) : handle_(std::move(h)) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) noexcept = default;
  ~Running() { handle_.stop(); }
  std::uint16_t port() const { return handle_.core_ ? handle_.core_->port : 0; }
  Handle handle() const { return handle_; }
  // Blocks until the server has stopped.
  void wait() const {
    if (handle_.core_) handle_.core_->wait();
  }
  void stop() const { handle_.stop(); }

 private:
  Handle handle_;
};

}  // namespace orv_util::service
