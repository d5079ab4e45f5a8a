#pragma once
// The service threads and the manager loop that ends or relaunches the process.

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

  // Up to 1000 rounds of 1 ms until every thread has finished; threads still
  // running are left to run on.
  void wait();

  ServerShutdownHandle http_handle;
  ServerShutdownHandle ws_handle;

  // A service thread returned an error: the process cannot serve.
  bool failed() const { return failed_->load(); }

 private:
  friend ManagerData launch(const Services& services);
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::optional<Thread> hal_, server_, ws_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts the background-service, HTTP-server and WebSocket-server threads in that order.
ManagerData launch(const Services& services);

// SIGINT (ctrl-c), SIGTERM and SIGHUP set a flag the manager loop polls and
// take the ctrl-c path; SIGTERM or SIGHUP ignored when the process started
// stays ignored. The first signal calls `begin` and every later one `force`,
// on a thread of their own.
void install_stop_signals(std::function<void()> begin, std::function<void()> force);
bool interrupted();

enum class Outcome { Exit, Restart, Failed };

// Waits for ctrl-c, Shutdown or Restart. Exit: the servers' job queues are
// drained and the caller ends the process. Restart: the servers are stopped
// and the threads waited for; the caller relaunches, unless a stop signal
// came meanwhile (Exit). Failed: a service could not start; Shutdown is sent,
// the other servers are stopped and the caller ends the process with 1.
Outcome run(ManagerData& data, orv_events::events::GlobalChannels channels);

}  // namespace orv_app::manager
