// Workspace, recipe, system log, batch and download routes, driven over HTTP
// by a Python client with a cookie jar against an in-process server that
// holds a live application state rooted in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "served.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/state.hpp"

namespace live_routes_test {

namespace {

namespace srv = orv_app_lib::server::server;

struct LiveServed {
  orv_test::Db d;
  orv_test::TempDir root;
  std::shared_ptr<orv_app_lib::state::AppState> state;
  std::optional<srv::RunningServer> running;

  LiveServed() {
    auto settings = common::system::SystemSettings::default_settings();
    settings.root = root.path.string();
    state = std::make_shared<orv_app_lib::state::AppState>(64, settings);
    running = orv_test::serve(d, state);
  }

  void scenario(const std::string& name) {
    ASSERT_TRUE(running);
    const auto& st = *state->settings();
    orv_test::run_client(
        "live_client.py", *running, d,
        name + " " + orv_test::quote(st.local_logs_path()) + " " + orv_test::quote(st.user_recipe_stdout_file("L")));
  }
};

}  // namespace

TEST(WorkspaceRoutes, CataloguesDevicesContainersAndSnapshot) { LiveServed().scenario("workspace"); }
TEST(RecipeRoutes, StatusQueueOutputAndInput) { LiveServed().scenario("recipe"); }
TEST(SystemLogRoutes, PagesAgedSummaryRedirectsAndCsv) { LiveServed().scenario("system_logs"); }
TEST(DownloadRoutes, OneTimeLinksFilesAndArchives) { LiveServed().scenario("downloads"); }
TEST(DownloadRoutes, RecipeLogFilesConfinedAndPermitted) { LiveServed().scenario("recipe_logs"); }
TEST(DownloadRoutes, HostileNamesAreCleanedInEveryRoute) { LiveServed().scenario("hostile_names"); }
TEST(BatchRoutes, DeletesByOwnerAndKind) { LiveServed().scenario("batch_delete"); }

}  // namespace live_routes_test
