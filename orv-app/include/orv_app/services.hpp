#pragma once
// The service entries that the manager's threads run.

#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app/manager.hpp"

namespace orv_app::services {

// The HTTP server on the settings' address: ensures the reserved accounts,
// serves the route table and the static front end, returns once stopped
// (or at once with the bind error).
manager::ServiceResult http_server(const common::system::SystemSettings& settings, manager::ServerShutdownHandle handle,
                                   api::RouteContext routes = {});

// The server settings of the web layer taken from the system settings.
orv_app_lib::server::server::ServerSettings http_settings(const common::system::SystemSettings& settings);

}  // namespace orv_app::services
