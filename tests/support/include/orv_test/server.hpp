#pragma once
// An in-process server on port 0 with the whole route table over a scratch
// database.

#include <filesystem>
#include <memory>
#include <optional>

#include "orv_app/api/routes.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/server/cors.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_test/db.hpp"
#include "orv_ws/server.hpp"

namespace orv_test {

// Starts the server on 127.0.0.1 port 0 after the start-up account setup
// (administrator password "Served-admin-1", registration code "served-code",
// both also put in the environment for the clients); none when it fails.
// Without `sessions` the server makes a key and a sign-in ledger of its own.
// `cors_origins`: as CORS_ALLOWED_ORIGINS; `allowed_hosts`: as ALLOWED_HOSTS.
std::optional<orv_app_lib::server::server::RunningServer> serve(
    const Db& d, std::shared_ptr<orv_app_lib::state::AppState> state, orv_app::api::RouteContext ctx = {},
    const std::filesystem::path& static_root = {},
    std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions = nullptr,
    std::optional<std::string> cors_origins = std::nullopt, std::optional<std::string> allowed_hosts = std::nullopt);

// The WebSocket server on 127.0.0.1 port 0 over the same database, sharing
// the HTTP server's cookie key and sign-in ledger (`sessions`), one worker
// and one job worker storing its audit events;
// `allowed_origins`: the names and pages it serves (without it the server's
// own names and no page). None when it fails.
std::optional<orv_ws::server::RunningServer> serve_ws(
    const Db& d, const orv_app_lib::state::AppState& state,
    std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions,
    std::shared_ptr<const orv_app_lib::server::cors::AllowList> allowed_origins = nullptr);

}  // namespace orv_test
