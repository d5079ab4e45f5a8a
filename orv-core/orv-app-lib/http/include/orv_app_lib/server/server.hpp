#pragma once
// The HTTP server: four workers, each with its own application instance
// (middleware, routes, static files) and background job queue, on I/O
// threads that run one event loop together; lengthy handlers run on a pool
// of their own.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/router.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_entity/db.hpp"
#include "orv_util/result.hpp"
#include "orv_util/service.hpp"

namespace orv_app_lib::server::session {
class Sessions;
}

namespace orv_app_lib::server::server {

// What the server takes from the settings.
struct ServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 5000;                   // 0: any free port
  std::optional<std::string> secret_key;  // session-cookie key text
  // The process's cookie key and sign-in ledger, shared with the WebSocket
  // server; when set they take the place of `secret_key`.
  std::shared_ptr<const session::Sessions> sessions;
  std::string database_url;                  // empty: no database (tests)
  std::filesystem::path static_root;         // folder holding "spa"; empty: no static files
  std::optional<std::string> cors_origins;   // comma-separated extra origins
  std::optional<std::string> allowed_hosts;  // comma-separated extra names of the server
  unsigned workers = 4;                      // I/O threads, each with an application instance
  unsigned job_workers = 8;
  // Threads of the lengthy handlers.
  unsigned handler_threads = 4;
  // Bytes of replies in flight (built, or waiting to be written) together;
  // a lengthy handler waits for room before it runs.
  uint64_t reply_memory = 256ull << 20;
  int backlog = 8192;
  // A connection is closed when its request headers take longer in all.
  std::chrono::milliseconds header_timeout{10'000};
  // A body of at most 65,536 bytes (or a chunked one until more arrived)
  // completes within `body_timeout` of its headers; from then on a longer
  // one must have averaged `body_min_rate` bytes a second since them.
  // Otherwise it is answered 408.
  std::chrono::milliseconds body_timeout{30'000};
  uint64_t body_min_rate = 16'384;
  // A reply (or one piece of a streamed one) not taken by the client within
  // this time closes the connection, and its memory is freed.
  std::chrono::milliseconds reply_timeout{60'000};
  // Bytes of bodies all requests together hold in memory, and of spilled
  // bodies and upload parts on disk; past either, 413.
  uint64_t body_memory = 256ull << 20;
  uint64_t spill_disk = 2ull << 30;
  // Where bodies and upload parts spill; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
};

using ServiceFn = std::function<void(router::Scope&)>;
using JobsFn = std::function<jobs::WorkerConfig(jobs::WorkerConfig)>;
using OnStartFn = std::function<void(jobs::QueueHandle)>;
// Opens the pool; the default connects to `database_url`.
using DbOpener = std::function<orv_util::Result<orv_entity::DatabaseConnection, std::string>(const std::string& url)>;

// Stops a running server; copies share the server. `stop` closes the
// listener and the connections, drains the job queues (bounded) and joins the
// workers; `RunningServer::wait` blocks until the server has stopped.
using ServerHandle = orv_util::service::Handle;
using RunningServer = orv_util::service::Running;

class Server {
 public:
  Server() = default;
  Server& register_state(std::shared_ptr<state::AppState> state);
  Server& register_service(ServiceFn f);
  Server& register_jobs(JobsFn f);
  Server& register_on_start_jobs(OnStartFn f);
  Server& register_settings(ServerSettings s);
  Server& register_database(DbOpener opener);

  // Binds and starts the workers.
  orv_util::Result<RunningServer, error::Error> start();
  // Starts, hands the stop handle over, and waits until the server stops.
  orv_util::Status<error::Error> run(const std::function<void(ServerHandle)>& register_handle);

 private:
  std::vector<ServiceFn> services_;
  std::vector<JobsFn> jobs_;
  std::vector<OnStartFn> on_start_jobs_;
  std::optional<std::shared_ptr<state::AppState>> state_;
  ServerSettings settings_;
  DbOpener db_opener_;
};

}  // namespace orv_app_lib::server::server
