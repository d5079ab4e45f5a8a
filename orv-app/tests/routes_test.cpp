// The route table, access rules and account routes, driven over HTTP by a
// Python client with a cookie jar against an in-process server on port 0.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "served.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_test/log.hpp"

namespace routes_test {

namespace {

namespace srv = orv_app_lib::server::server;

struct Served {
  orv_test::Db d;
  std::optional<srv::RunningServer> running;

  Served() { running = orv_test::serve(d, nullptr); }

  // Runs one scenario of the client; its output when it fails.
  void scenario(const std::string& name) {
    ASSERT_TRUE(running);
    orv_test::run_client("routes_client.py", *running, d, name);
  }
};

}  // namespace

TEST(Routes, TableMatchingAndMethods) { Served().scenario("table"); }
TEST(Routes, AccessRulesPerRouteAndCaller) { Served().scenario("access"); }
TEST(Routes, AccountReadAgainOnEveryRequest) { Served().scenario("reread"); }
TEST(Login, LockoutAfterAllowedAttempts) { Served().scenario("lockout"); }
TEST(Login, ExpiredPasswordHandsOutResetToken) { Served().scenario("expiry"); }
TEST(Login, ReplyShapesAndLogout) { Served().scenario("login"); }
TEST(Login, CookieSetOnlyWhenTheSessionHoldsAnEntry) { Served().scenario("cookies"); }
TEST(Registration, CodeTokenPolicyAndCycling) { Served().scenario("registration"); }
TEST(Registration, NamesThatCouldBeMistakenAreRefused) { Served().scenario("registration_names"); }
TEST(PasswordReset, GrantServesOnlyTheRequestingSession) { Served().scenario("reset"); }

// Each address past a bound is warned about once in the minute the burst takes.
TEST(PasswordReset, AsksPastTheirBoundsAreAnsweredButNotRecorded) {
  orv_test::LogCapture log("app::api::handlers::auth", spdlog::level::warn);
  Served().scenario("reset_burst");
  std::vector<std::string> warned;
  for (const auto& line : log.lines())
    if (line.find("Audit events of password reset asks") != std::string::npos) warned.push_back(line);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "warning Audit events of password reset asks from 127.0.0.3 not recorded: 1 in the last minute",
                        "warning Audit events of password reset asks from 127.0.0.4 not recorded: 1 in the last minute",
                    }));
}
TEST(Rights, AdministratorKeysReadFromTheTypedBody) { Served().scenario("info_forms"); }
TEST(Rights, AuditDeletesRecipeCodeAndDemotion) { Served().scenario("rights"); }
TEST(Users, ListAndAccountChanges) { Served().scenario("users"); }

}  // namespace routes_test
