// Workspace, recipe, system log, batch and download routes, driven over HTTP
// by a Python client with a cookie jar against an in-process server that
// holds a live application state rooted in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "../../orv-core/orv-app-lib/tests/db_fixture.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/state.hpp"

namespace {

namespace srv = orv_app_lib::server::server;

struct LiveServed {
  orv_test::Db d;
  orv_test::TempDir root;
  std::shared_ptr<orv_app_lib::state::AppState> state;
  std::optional<srv::RunningServer> running;

  LiveServed() {
    orv_app_lib::db::on_start(d.db);
    auto settings = common::system::SystemSettings::default_settings();
    settings.root = root.path().string();
    state = std::make_shared<orv_app_lib::state::AppState>(64, settings);
    srv::ServerSettings s;
    s.port = 0;
    s.database_url = d.path.string();
    s.job_workers = 2;
    srv::Server server;
    auto db = d.db;
    server.register_state(state)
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

  void scenario(const std::string& name) {
    ASSERT_TRUE(running);
    const auto& st = *state->settings();
    int status = 0;
    const std::string out = orv_test::run_python(
        std::string(ORV_TEST_DIR) + "/live_client.py",
        std::to_string(running->port()) + " " + orv_test::quote(d.path) + " " + name + " " +
            orv_test::quote(st.local_logs_path()) + " " + orv_test::quote(st.user_recipe_stdout_file("L")),
        &status);
    EXPECT_EQ(status, 0) << out;
  }
};

}  // namespace

TEST(WorkspaceRoutes, CataloguesDevicesContainersAndSnapshot) { LiveServed().scenario("workspace"); }
TEST(RecipeRoutes, StatusQueueOutputAndInput) { LiveServed().scenario("recipe"); }
TEST(SystemLogRoutes, PagesAgedSummaryRedirectsAndCsv) { LiveServed().scenario("system_logs"); }
TEST(DownloadRoutes, OneTimeLinksFilesAndArchives) { LiveServed().scenario("downloads"); }
TEST(DownloadRoutes, RecipeLogFilesConfinedAndPermitted) { LiveServed().scenario("recipe_logs"); }
TEST(BatchRoutes, DeletesByOwnerAndKind) { LiveServed().scenario("batch_delete"); }
