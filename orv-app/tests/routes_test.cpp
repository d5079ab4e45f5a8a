// The route table, access rules and account routes, driven over HTTP by a
// Python client with a cookie jar against an in-process server on port 0.
#include <gtest/gtest.h>

#include "../../orv-core/orv-app-lib/tests/db_fixture.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"

namespace {

namespace srv = orv_app_lib::server::server;

struct Served {
  orv_test::Db d;
  std::optional<srv::RunningServer> running;

  Served() {
    orv_app_lib::db::on_start(d.db);
    srv::ServerSettings s;
    s.port = 0;
    s.database_url = d.path.string();
    s.job_workers = 2;
    srv::Server server;
    auto db = d.db;
    server.register_state(nullptr)
        .register_settings(s)
        .register_database([db](const std::string&) -> orv_util::Result<orv_entity::DatabaseConnection, std::string> {
          return db;
        })
        .register_service(orv_app::api::service())
        .register_jobs(orv_app_lib::jobs::configure);
    auto r = server.start();
    EXPECT_TRUE(r.has_value());
    if (r) running.emplace(std::move(*r));
  }

  // Runs one scenario of the client; its output when it fails.
  void scenario(const std::string& name) {
    ASSERT_TRUE(running);
    int status = 0;
    const std::string out =
        orv_test::run_python(std::string(ORV_TEST_DIR) + "/routes_client.py",
                             std::to_string(running->port()) + " " + orv_test::quote(d.path) + " " + name, &status);
    EXPECT_EQ(status, 0) << out;
  }
};

}  // namespace

TEST(Routes, TableMatchingAndMethods) { Served().scenario("table"); }
TEST(Routes, AccessRulesPerRouteAndCaller) { Served().scenario("access"); }
TEST(Routes, AccountReadAgainOnEveryRequest) { Served().scenario("reread"); }
TEST(Login, LockoutAfterAllowedAttempts) { Served().scenario("lockout"); }
TEST(Login, ExpiredPasswordHandsOutResetToken) { Served().scenario("expiry"); }
TEST(Login, ReplyShapesAndLogout) { Served().scenario("login"); }
TEST(Registration, CodeTokenPolicyAndCycling) { Served().scenario("registration"); }
TEST(PasswordReset, GrantServesOnlyTheRequestingSession) { Served().scenario("reset"); }
TEST(Users, ListAndAccountChanges) { Served().scenario("users"); }
