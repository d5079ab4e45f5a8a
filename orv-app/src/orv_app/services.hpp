#pragma once
// The service entries that the manager's threads run.

#include <memory>
#include <optional>

#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app/manager.hpp"

namespace orv_app_lib::state {
class AppState;
}
namespace orv_app_lib::server::session {
class Sessions;
}
namespace orv_app_lib::jobs {
class Queue;
class QueueSet;
}  // namespace orv_app_lib::jobs

namespace orv_app::services {

// What the three services share: the application state, the one cookie
// key and sign-in ledger of the process, and the set its servers' job queues
// (audit events) join when they start.
struct Shared {
  std::shared_ptr<orv_app_lib::state::AppState> state;
  std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions;
  std::shared_ptr<orv_app_lib::jobs::QueueSet> queues;
};

// The HTTP server on the settings' address: once the start hook has run,
// serves the route table and the static front end, returns once stopped
// (or at once with the bind error).
manager::ServiceResult http_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                   api::RouteContext routes = {}, Shared shared = {});

// The WebSocket server on the settings' address; returns once stopped.
manager::ServiceResult ws_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                 Shared shared);

// The process's audit queue (the recipe monitor's, the recipe socket's and
// the start's events), in the set of `shared`; null without a database.
std::shared_ptr<orv_app_lib::jobs::Queue> audit_queue(const Shared& shared);

// The background device service on its own multi-thread runtime, with the
// state's audit queue (one of its own when the state has none); returns
// after Shutdown.
manager::ServiceResult device_service(Shared shared);

// The process's cookie key and sign-in ledger: the settings' secret key with
// the ledger kept in the local folder, else a temporary key (with a warning)
// and a ledger held in memory.
std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions(const common::system::SystemSettings& settings);

// The server settings of the web layer taken from the system settings.
orv_app_lib::server::server::ServerSettings http_settings(const common::system::SystemSettings& settings);

}  // namespace orv_app::services
