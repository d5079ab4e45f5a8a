#pragma once
// The service threads and the manager loop that ends or relaunches the process.
//
//   manager::StopSignals signals;                 // first thing in main
//   ...                                           // the start; signals.requested() between steps
//   auto data = manager::launch(services);
//   auto outcome = manager::run(data, channels, &signals);

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orv_events/events.hpp"
#include "orv_util/result.hpp"

namespace orv_app::manager {

// The stop handle of a running server, shared by its copies. The server
// registers it once started; the manager stops the server through it.
class ServerShutdownHandle {
 public:
  using Stop = std::function<void()>;  // stops gracefully and waits until stopped
  ServerShutdownHandle() : slot_(std::make_shared<Slot>()) {}
  // Stores the stop handle, replacing one stored before.
  void register_stop(Stop stop) const;
  // Stops the registered server (nothing when none is registered); the
  // handle stays stored.
  void shutdown() const;

 private:
  struct Slot {
    std::mutex mu;
    Stop stop;
  };
  std::shared_ptr<Slot> slot_;
};

using ServiceResult = orv_util::Status<std::string>;

// What the three service threads run; an empty entry starts no thread.
struct Services {
  std::function<ServiceResult()> hal;
  std::function<ServiceResult(ServerShutdownHandle)> server;
  std::function<ServiceResult(ServerShutdownHandle)> ws;
};

class ManagerData {
 public:
  ManagerData() = default;
  ManagerData(ManagerData&&) = default;
  ManagerData& operator=(ManagerData&&) = default;
  ~ManagerData();

  ServerShutdownHandle http_handle;
  ServerShutdownHandle ws_handle;

  // A service thread returned an error: the process cannot serve.
  bool failed() const { return ends_->failed.load(); }

  // How the threads' ends reach the manager: counted here, and `wake`
  // called (from the ending thread) once set.
  struct Ends {
    std::atomic<bool> failed{false};
    std::atomic<int> running{0};
    std::mutex mu;
    std::function<void()> wake;
    void ended(bool ok);
  };
  const std::shared_ptr<Ends>& ends() const { return ends_; }

  // Takes the threads out; they are released without joining.
  void release_threads();

 private:
  friend ManagerData launch(const Services& services);
  std::thread hal_, server_, ws_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

// Starts the background-service, HTTP-server and WebSocket-server threads in that order.
ManagerData launch(const Services& services);

// SIGINT (ctrl-c), SIGTERM, SIGHUP and SIGQUIT, taken from construction on,
// on the manager's own event loop; SIGTERM, SIGHUP or SIGQUIT ignored when
// the process started stays ignored. One per process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Handles what came so far: true once a stop signal came (the start then
  // ends as a stop would).
  bool requested();
  // While the manager runs: the first signal calls `begin`, every later one
  // `force` (which may end the process).
  void on_stop(std::function<void()> begin, std::function<void()> force);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class Outcome { Exit, Restart, Failed };

// The manager loop, one coroutine: waits for a stop signal, Shutdown or
// Restart on the bus, or a service's end. Signal: "ctrl-c received...",
// Shutdown sent, 500 ms. Shutdown: 500 ms. Both then "Exiting manager
// thread...", the servers stopped (their job queues drained): Exit.
// Restart: Shutdown sent, 1 s, "Stopping all threads...", the servers
// stopped, up to 1 s for the threads ("All threads stopped..."), 1 s:
// Restart, or Exit when a stop signal came meanwhile. A service that ended
// with an error: Shutdown sent, the other servers stopped: Failed. Without
// `signals` only the bus and the threads are watched.
Outcome run(ManagerData& data, orv_events::events::GlobalChannels channels, StopSignals* signals = nullptr);

}  // namespace orv_app::manager
