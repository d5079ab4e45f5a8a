#pragma once
// The REST route table.

#include <memory>

#include "orv_app/api/handlers/auth.hpp"
#include "orv_app/api/handlers/system.hpp"
#include "orv_app_lib/server/router.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/app/downloads.hpp"

namespace orv_app::api {

// What the handlers of every application instance share.
struct RouteContext {
  std::shared_ptr<handlers::auth::ResetBindings> reset = std::make_shared<handlers::auth::ResetBindings>();
  // Operating-system programs and files of the system routes.
  std::shared_ptr<handlers::system::SystemContext> system = std::make_shared<handlers::system::SystemContext>();
  // Prepared downloads, shared by the batch, download and system log routes.
  std::shared_ptr<orv_app_lib::state::app::DownloadRegistry> downloads =
      std::make_shared<orv_app_lib::state::app::DownloadRegistry>();
};

// Registers the API scopes on an application's root scope, in matching order.
void configure(orv_app_lib::server::router::Scope& root, const RouteContext& ctx);

// The route configuration for the HTTP server: one shared context.
orv_app_lib::server::server::ServiceFn service(RouteContext ctx = {});

}  // namespace orv_app::api
