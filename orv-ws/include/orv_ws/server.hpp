#pragma once
// The WebSocket server: upgrades at "/ws/" for requests carrying the web
// layer's session cookie, keeps one room per user with its timed pushes and
// serves each connection's requests.
//
//   auto running = orv_ws::server::Server()
//                      .register_state(app_state)
//                      .register_jobs(orv_app_lib::jobs::configure)
//                      .register_settings(settings)
//                      .start();
//   running->port(); running->stop();

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types/user.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_events/events.hpp"
#include "orv_events/request.hpp"
#include "orv_util/result.hpp"
#include "orv_util/service.hpp"

namespace common::system {
struct SystemSettings;
}
namespace orv_app_lib::state {
class AppState;
}

namespace orv_ws::server {

using common::types::user::UserId;

// Who sent a request: the room's user, and the account of the connection.
struct Origin {
  UserId user_id = UserId::user(0);
  UserId app_user_id = UserId::user(0);
};

// What the channel needs of the application state.
class StateLink {
 public:
  virtual ~StateLink() = default;
  // The user's live record as JSON text; nullopt when the user has no live
  // state (never creates one); the error's debug text when it cannot be built.
  virtual std::optional<orv_util::Result<std::string, std::string>> live_stream(const UserId& user) const = 0;
  // A sender and a fresh receiver of the process-wide event broadcast.
  virtual orv_events::events::GlobalChannels channels() const = 0;
  // Runs the handler of a request: nullopt when none is served for it; an
  // error as its debug text. Audit events go to `queue`.
  virtual std::optional<orv_util::Status<std::string>> dispatch(orv_events::request::Request request,
                                                                orv_events::request::RequestMessage message,
                                                                const Origin& origin,
                                                                const orv_app_lib::jobs::QueueHandle& queue) const = 0;
};

// The link over the application state, serving the channel's request map.
std::shared_ptr<const StateLink> state_link(const orv_app_lib::state::AppState& state);

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  std::string database_url;
  // The process's cookie key and sign-in ledger, shared with the HTTP
  // server. Without them the key comes from `secret_key`, else a temporary
  // one is made.
  std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions;
  std::optional<std::string> secret_key;
  std::uint64_t live_interval_ms = 100;
  std::uint64_t recordable_interval_ms = 100;
  unsigned workers = 4;
  unsigned job_workers = 8;
  std::size_t client_queue = 1024;  // frames waiting per connection before it leaves its room
  // The names the server answers under and the pages that may open a
  // session: the HTTP server's allow list, and pages of the upgrade's own
  // Host on the HTTP port. An upgrade with another Origin header, or any when
  // unset, is refused; unset, the names are the IP literals, localhost and
  // the machine's host name.
  std::shared_ptr<const orv_app_lib::server::cors::AllowList> allowed_origins;

  // Address, database and intervals from the settings file (an interval of 0 is taken as 1 ms).
  static ServerSettings from(const common::system::SystemSettings& s);
};

using JobsFn = std::function<orv_app_lib::jobs::WorkerConfig(orv_app_lib::jobs::WorkerConfig)>;
// Handed the server's job queue once it is started.
using OnStartFn = std::function<void(orv_app_lib::jobs::QueueHandle)>;

// Stops a running server; copies share it. Safe from any thread, repeatedly.
using ServerHandle = orv_util::service::Handle;
using RunningServer = orv_util::service::Running;

class Server {
 public:
  Server& register_state(const orv_app_lib::state::AppState& state);
  Server& register_state(std::shared_ptr<const StateLink> state);
  Server& register_jobs(JobsFn f);
  Server& register_on_start_jobs(OnStartFn f);
  Server& register_settings(ServerSettings s);

  // Connects to the database, binds and starts the workers.
  orv_util::Result<RunningServer, orv_app_lib::error::Error> start();
  // Starts, hands the stop handle over and waits until the server stops.
  orv_util::Status<orv_app_lib::error::Error> run(const std::function<void(ServerHandle)>& register_handle);

 private:
  std::shared_ptr<const StateLink> state_;
  std::vector<JobsFn> jobs_;
  std::vector<OnStartFn> on_start_jobs_;
  ServerSettings settings_;
};

}  // namespace orv_ws::server
