#pragma once
// An in-process server on port 0 with the whole route table, over a test
// database, and the runner of the Python clients that drive it.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../orv-core/orv-app-lib/tests/db_fixture.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/state.hpp"

namespace orv_test {

inline std::optional<orv_app_lib::server::server::RunningServer> serve(
    const Db& d, std::shared_ptr<orv_app_lib::state::AppState> state, orv_app::api::RouteContext ctx = {},
    const std::filesystem::path& static_root = {}) {
  namespace srv = orv_app_lib::server::server;
  // The clients read the administrator's password from the environment.
  ::setenv("RESERVED_ACCOUNT_PASSWORD", "Served-admin-1", 1);
  ::setenv("INITIAL_REGISTRATION_CODE", "served-code", 1);
  orv_app_lib::db::on_start(d.db, d.path.parent_path() / orv_app_lib::db::user::kReservedPasswordFile);
  srv::ServerSettings s;
  s.port = 0;
  s.database_url = d.path.string();
  s.job_workers = 2;
  s.static_root = static_root;
  srv::Server server;
  auto db = d.db;
  server.register_state(std::move(state))
      .register_settings(s)
      .register_database([db](const std::string&) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
        return db;
      })
      .register_service(orv_app::api::service(std::move(ctx)))
      .register_jobs(orv_app_lib::jobs::configure);
  auto r = server.start();
  EXPECT_TRUE(r.has_value());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs one scenario of a client in this folder: `<port> <db> <args>`.
inline void run_client(const std::string& client, const orv_app_lib::server::server::RunningServer& running,
                       const Db& d, const std::string& args) {
  int status = 0;
  const std::string out = run_python(std::string(ORV_TEST_DIR) + "/" + client,
                                     std::to_string(running.port()) + " " + quote(d.path) + " " + args, &status);
  EXPECT_EQ(status, 0) << args << ":\n" << out;
}

}  // namespace orv_test
