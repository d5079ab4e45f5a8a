// Stored setups, layouts and recipes over HTTP (save, lists, fetch, upload)
// and their activation into live workspaces, driven by a Python client with
// a cookie jar against an in-process server that holds an application state.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <optional>

#include "served.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/routes.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_entity/crud.hpp"
#include "orv_util/command/runner.hpp"

namespace stored_test {

namespace {

namespace srv = orv_app_lib::server::server;
using common::types::user::UserId;

// Each test builds its own database, application state and HTTP server, then alternates between
// two ways in: scenario() runs the Python client against the routes, while the test reads or
// changes the live state directly. Both sides meet because the server was given the same state
// pointer the test holds. Accounts made by one scenario stay for the next ones of the same object,
// so user() is called only after a scenario that registers the name.
struct Served {
  orv_test::Db d;
  std::shared_ptr<orv_app_lib::state::AppState> state = std::make_shared<orv_app_lib::state::AppState>(
      64, common::system::SystemSettings::default_settings());
  // Declared last and so destroyed first: the server stops before the state and the database it
  // works on go away.
  std::optional<srv::RunningServer> running;

  Served() { running = orv_test::serve(d, state); }

  void scenario(const std::string& name) {
    // The start is checked here because a gtest ASSERT cannot be used in a constructor. It returns
    // from this method only, so the calling test still runs its next lines.
    ASSERT_TRUE(running);
    orv_test::run_client("stored_client.py", *running, d, name);
  }

  // The simulation user of a registered account.
  UserId user(const std::string& name) const {
    // The result has two layers, the query's success and the row itself, and both are tested
    // before the row is read. A missing account fails the test and gives id 0.
    auto row = orv_entity::find_one_by<orv_entity::user::Model>(d.db, "username", orv_entity::Value(name));
    EXPECT_TRUE(row && *row) << name;
    return UserId::user(row && *row ? static_cast<std::uint64_t>((*row)->id) : 0);
  }
};

}  // namespace

// In these one-line tests the temporary lives to the end of the full expression, so the server
// stays up until the client has finished.
TEST(StoredModels, RoutesMatchInTableOrder) { Served().scenario("routes"); }
TEST(StoredModels, SaveCreatesUpdatesAndRefuses) { Served().scenario("save"); }
TEST(StoredModels, ListsPageSortAndCount) { Served().scenario("lists"); }
TEST(StoredModels, FetchAnswersOwnPublicOrAdmin) { Served().scenario("fetch"); }
TEST(StoredModels, UploadNamesAndBounds) { Served().scenario("upload"); }

TEST(StoredModels, SaveTakesTheLiveState) {
  Served s;
  s.scenario("register");
  const UserId ana = s.user("ana");
  // The same container name goes into both live setups, with 4 for ana and 7 for the lab, so the
  // two stay distinguishable.
  ASSERT_TRUE(s.state->setup(ana).add_container("T junction", 4, std::nullopt));
  ASSERT_TRUE(s.state->setup(UserId::lab()).add_container("T junction", 7, std::nullopt));
  s.scenario("current");
}

TEST(Activation, StoredSetupIntoSimulationAndLab) {
  Served s;
  s.scenario("activate_sim");
  const UserId ana = s.user("ana");
  EXPECT_TRUE(s.state->get_container_list(ana).get(2));
  EXPECT_EQ(s.state->get_container_list(UserId::lab()).size(), 0u);

  s.scenario("activate_lab_proposal");
  EXPECT_EQ(s.state->get_container_list(UserId::lab()).size(), 0u) << "a proposal changes nothing";
  s.scenario("activate_lab_links");
  EXPECT_TRUE(s.state->get_container_list(UserId::lab()).get(2));
}

TEST(Activation, NoSetupWithADeviceOfMoreThan255Channels) {
  Served s;
  s.scenario("register");
  const UserId ana = s.user("ana");
  // One live device is put in first, so that a refused load has something it could wrongly
  // replace.
  ASSERT_TRUE(s.state->setup(ana).add_sim_device("pinch_valve", ana, false));
  s.scenario("channel_limit");
  EXPECT_EQ(s.state->get_device_list(ana).size(), 1u) << "the live devices stay";
  EXPECT_EQ(s.state->get_container_list(ana).size(), 0u) << "nothing of the setup is loaded";
  EXPECT_EQ(s.state->get_container_list(UserId::lab()).size(), 0u);
}

TEST(Activation, ActiveRecipeBlocksUnlessForced) {
  Served s;
  s.scenario("register");
  const UserId ana = s.user("ana");
  // This handle is kept across the scenarios and read afterwards; the checks rely on it showing
  // the recipe that the routes change.
  auto recipe = s.state->setup(ana).recipe();
  recipe.update_status("paused");
  // A live process: only a live one is killed.
  orv_util::command::SystemRunner runner;
  auto child = runner.spawn({{"sleep", "60"}});
  ASSERT_TRUE(child);
  recipe.assign_pid(static_cast<std::uint64_t>(*child));
  s.scenario("activate_active");
  EXPECT_TRUE(s.state->get_container_list(ana).get(2)) << "the forced setup load";
  EXPECT_EQ(recipe.to_recipe_status_data().status, orv_types::recipe::RecipeStatus::Paused)
      << "a setup load leaves the recipe running";
  s.scenario("activate_recipe_forced");
  EXPECT_FALSE(recipe.is_active()) << "a forced recipe load stops the recipe";
  // The child belongs to the test process and has to be reaped here. Its end by SIGKILL also tells
  // a kill from sleep finishing by itself.
  const auto ended = orv_util::command::wait_child(*child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(recipe.get_code().value_or(""), "x=1");
}

// The queue route refuses over an active status or a live process (a stopped
// one included) unless forced, and then changes nothing.
TEST(RecipeQueue, ActiveStatusOrLiveProcessRefusesUnlessForced) {
  Served s;
  s.scenario("register");
  const UserId ana = s.user("ana");
  auto recipe = s.state->setup(ana).recipe();
  orv_util::command::SystemRunner runner;
  enum Process { None, Live, Stopped };
  // Status and process are varied apart from each other: "running" without a process is busy
  // through its status alone, "fresh" with a live one through its process alone, and "complete"
  // without a process is the one idle case.
  const struct {
    const char* status;
    Process process;
    bool busy;
  } cases[] = {{"running", None, true}, {"paused", None, true},      {"estopped", None, true}, {"fresh", Live, true},
               {"killed", Live, true},  {"complete", Stopped, true}, {"complete", None, false}};
  // All cases share one server and recipe. A busy case ends with the forced queueing that kills
  // its process, so the next case starts without one; the last, idle case depends on that.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.process == Live ? ", live" : c.process == Stopped ? ", stopped" : ""));
    recipe.update_status(c.status);
    std::optional<int> child;
    if (c.process != None) {
      auto spawned = runner.spawn({{"sleep", "60"}});
      ASSERT_TRUE(spawned);
      child = static_cast<int>(*spawned);
      // A stopped process still exists and so still counts as live. SIGKILL ends it without a
      // SIGCONT first.
      if (c.process == Stopped) ::kill(*child, SIGSTOP);
      recipe.assign_pid(static_cast<std::uint64_t>(*child));
    }
    // Confirms the prepared state before any route is tried, so a wrong setup is not mistaken for
    // a wrong answer of the route.
    ASSERT_EQ(recipe.is_busy(), c.busy);
    if (!c.busy) {
      s.scenario("queue_unforced");
      continue;
    }
    const auto before = recipe.get_status();
    s.scenario("queue_refused");
    EXPECT_EQ(recipe.get_status(), before);
    if (child) {
      int st = 0;
      // With WNOHANG, 0 means the child has not ended. A stopped child gives 0 as well, since
      // WUNTRACED is not passed, so the check suits both kinds of process.
      EXPECT_EQ(::waitpid(*child, &st, WNOHANG), 0) << "the live process is not touched";
    }
    s.scenario("queue_forced");
    if (child) {
      const auto ended = orv_util::command::wait_child(*child);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->signal, SIGKILL);
    }
  }
}

}  // namespace stored_test
