/*
 * Starts the HTTP and the WebSocket server inside the test process. The HTTP side sets up the
 * accounts first and then hands its server the connection the test already holds, while the
 * WebSocket side gives its server the database path. In both, a failed start is recorded as a test
 * failure and returned as none, so the caller has to check the result before using it.
 */
#include "orv_test/server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/jobs/queue.hpp"

namespace orv_test {

std::optional<orv_app_lib::server::server::RunningServer> serve(
    const Db& d, std::shared_ptr<orv_app_lib::state::AppState> state, orv_app::api::RouteContext ctx,
    const std::filesystem::path& static_root, std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions,
    std::optional<std::string> cors_origins, std::optional<std::string> allowed_hosts) {
  namespace srv = orv_app_lib::server::server;
  fast_password_hashes();
  // The clients read the administrator's password from the environment.
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "Served-admin-1", 1);
  ::setenv("INITIAL_REGISTRATION_CODE", "served-code", 1);
  // Runs before the server starts, so no request can arrive ahead of the account setup. The
  // password file's path lies beside the database, which keeps it in that database's own folder.
  orv_app_lib::db::on_start(d.db, d.path.parent_path() / orv_app_lib::db::user::kReservedPasswordFile);
  srv::ServerSettings s;
  // With port 0 the system picks a free port, so servers of several tests can run side by side.
  s.port = 0;
  s.database_url = d.path.string();
  s.job_workers = 2;
  s.static_root = static_root;
  s.sessions = std::move(sessions);
  s.cors_origins = std::move(cors_origins);
  s.allowed_hosts = std::move(allowed_hosts);
  srv::Server server;
  // Captured by value below, so the callback holds no reference to the caller's `d`. It ignores
  // the URL it is given and returns this connection.
  auto db = d.db;
  server.register_state(std::move(state))
      .register_settings(s)
      .register_database(
          [db](const std::string&) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> { return db; })
      .register_service(orv_app::api::service(std::move(ctx)))
      .register_jobs(orv_app_lib::jobs::configure);
  auto r = server.start();
  // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns an optional.
  EXPECT_TRUE(r.has_value());
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<orv_ws::server::RunningServer> serve_ws(
    const Db& d, const orv_app_lib::state::AppState& state,
    std::shared_ptr<const orv_app_lib::server::session::Sessions> sessions,
    std::shared_ptr<const orv_app_lib::server::cors::AllowList> allowed_origins) {
  orv_ws::server::ServerSettings s;
  s.port = 0;
  s.database_url = d.path.string();
  s.sessions = std::move(sessions);
  s.workers = 1;
  s.job_workers = 1;
  s.allowed_origins = std::move(allowed_origins);
  auto r = orv_ws::server::Server()
               .register_state(state)
               .register_jobs(orv_app_lib::jobs::configure)
               .register_settings(s)
               .start();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace orv_test
