// A real python3 recipe queued through the session talks to the running
// service over its socket, answers a prompt and ends; the monitor then
// records the end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/system/system_settings.hpp"
#include "orv_test/net.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_bg/lib.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/process.hpp"

namespace recipe_run_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_events::events::GlobalEvent;
using orv_types::recipe::RecipeStatus;
using UserId = common::types::user::UserId;

using Root = orv_test::TempDir;

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The service's audit queue, as the process gives it: the recipe monitor's
// and the recipe socket's events are stored through it.
std::shared_ptr<orv_app_lib::jobs::Queue> audit_queue(const common::system::SystemSettings& settings) {
  auto q = std::make_shared<orv_app_lib::jobs::Queue>();
  auto db = orv_entity::DatabaseConnection::connect(settings.database_path().string());
  if (!db) return q;
  auto config = orv_app_lib::jobs::configure(orv_app_lib::jobs::WorkerConfig{});
  config.set_workers("default", 1);
  q->start(std::move(config), orv_app_lib::jobs::JobState::make("JobState", std::move(*db)));
  return q;
}

// The recipe service of a fresh root on a free port; queued recipes start
// at once, with python3.
struct Service {
  Service() {
    settings.root = root.path.string();
    settings.settings.recipe.python_path = "python3";
    settings.settings.recipe.pause_on_queue = false;
    settings.servers.tcp = {"127.0.0.1", free_port()};
    made = static_cast<bool>(orv_db::create_or_migrate(settings.database_path()));
    if (!made) return;
    state.emplace(4096, settings);
    state->set_audit_queue(audit_queue(settings));
    channels.emplace(state->channels());
    service = boost::asio::co_spawn(rt.io(), orv_bg::run(*state), boost::asio::use_future);
  }
  // Whether it serves its socket (false: a failure, never a hang).
  bool up() const {
    return made && orv_test::eventually([&] { return orv_test::Client(settings.servers.tcp.port).ok(); });
  }
  // Shuts it down; whether it ended well.
  bool stop() {
    return channels->send(GlobalEvent::shutdown()) && service.wait_for(5s) == std::future_status::ready &&
           static_cast<bool>(service.get());
  }

  Root root;
  common::system::SystemSettings settings = common::system::SystemSettings::default_settings();
  bool made = false;
  std::optional<orv_app_lib::state::AppState> state;
  std::optional<orv_events::events::GlobalChannels> channels;
  orv_test::Runtime rt{4};
  std::future<orv_util::Status<orv_bg::Error>> service;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// Audit rows with this detail.
std::int64_t logged(const orv_entity::DatabaseConnection& db, const std::string& detail) {
  std::int64_t n = -1;
  const std::vector<orv_entity::Value> params{detail};
  (void)db.query("SELECT COUNT(*) AS n FROM log_event WHERE detail = ?", params,
                 [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
                   if (auto v = row.get("n", orv_entity::ColumnKind::BigInteger))
                     if (const auto* i = std::get_if<std::int64_t>(&v->storage())) n = *i;
                   return orv_util::Ok{};
                 });
  return n;
}

TEST(RecipeRun, PythonRecipeTalksAnswersAPromptAndCompletes) {
  Root root;
  auto settings = common::system::SystemSettings::default_settings();
  settings.root = root.path.string();
  settings.settings.recipe.python_path = "python3";
  settings.servers.tcp = {"127.0.0.1", free_port()};
  ASSERT_TRUE(orv_db::create_or_migrate(settings.database_path()));
  orv_app_lib::state::AppState state(4096, settings);
  state.set_audit_queue(audit_queue(settings));
  auto channels = state.channels();

  orv_test::Runtime rt(4);
  auto service = boost::asio::co_spawn(rt.io(), orv_bg::run(state), boost::asio::use_future);
  ASSERT_TRUE(orv_test::eventually([&] { return orv_test::Client(settings.servers.tcp.port).ok(); }));

  const auto user = UserId::user(3);
  const std::string code = "import runpy; runpy.run_path('" + std::string(ORV_TEST_DIR) + "/recipe_client.py')";
  auto queued = orv_app_lib::state::recipe::queue_recipe(state, UserId::user(5), user, code);
  ASSERT_TRUE(queued) << queued.error().debug();
  auto recipe = state.setup(user).recipe();
  const auto pid = recipe.get_pid();
  ASSERT_TRUE(pid);

  // The recipe registered itself, reported "running" and set its prompt.
  ASSERT_TRUE(orv_test::eventually([&] { return recipe.get_prompt().has_value(); }, 30s));
  EXPECT_EQ(recipe.get_prompt()->message, "Add the buffer");
  EXPECT_EQ(recipe.get_pid(), pid) << "registering with its own pid keeps the slot";

  orv_app_lib::handlers::HandlerMessage answer;
  answer.user_id = user;
  answer.app_user_id = UserId::user(5);
  answer.request = {"do_recipe_prompt", nullptr};
  answer.state = state;
  ASSERT_TRUE(orv_app_lib::handlers::handle_do_recipe_prompt(answer));

  ASSERT_TRUE(orv_test::eventually([&] { return recipe.get_status() == RecipeStatus::Complete; }, 30s))
      << orv_types::recipe::to_str(recipe.get_status());
  const auto stdout_file = settings.user_recipe_stdout_file("3");
  const auto lines = lines_of(stdout_file);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])[0], "registered_user");
  EXPECT_EQ(lines[1], R"(["register_process", "ack"])");
  EXPECT_EQ(lines[2], R"(["update_process", "ack"])");
  EXPECT_EQ(lines[3], R"(["set_recipe_prompt", "ack"])");
  for (std::size_t i = 4; i + 2 < lines.size(); ++i) {
    const auto pending = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(pending[0], "get_recipe_prompt");
    EXPECT_EQ(nlohmann::json::parse(pending[1].get<std::string>())["prompt"]["message"], "Add the buffer");
  }
  EXPECT_EQ(lines[lines.size() - 2], R"(["get_recipe_prompt", "ack"])");
  EXPECT_EQ(lines.back(), "done");

  // The record shows the output, and the end is stored once.
  ASSERT_TRUE(orv_test::eventually([&] {
    const auto out = recipe.to_recipe().file_data.std_out;
    return out && out->size == fs::file_size(stdout_file);
  }));
  auto db = orv_entity::DatabaseConnection::connect(settings.database_path().string());
  ASSERT_TRUE(db);
  const std::string want = "recipe with PID " + std::to_string(*pid) + " completed in sim mode";
  ASSERT_TRUE(orv_test::eventually([&] { return logged(*db, want) == 1; }));
  std::this_thread::sleep_for(1500ms);  // later passes add nothing
  EXPECT_EQ(logged(*db, want), 1);

  ASSERT_TRUE(channels.send(GlobalEvent::shutdown()));
  ASSERT_EQ(service.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(service.get());
}

// A recipe of user 1 claims user 2 while user 2's run is active: refused
// like a bad user id, and it goes on as user 1. A process outside every run
// may take over user 2's slot; the kill is recorded for account 2.
TEST(RecipeRun, ARecipeActsOnlyForItsOwnUser) {
  Service run;
  ASSERT_TRUE(run.up());
  auto& state = *run.state;
  const auto& settings = run.settings;
  const auto& root = run.root;
  namespace control = orv_app_lib::state::recipe;
  const auto a = UserId::user(1), b = UserId::user(2);
  const std::string client = std::string(ORV_TEST_DIR) + "/claim_client.py";

  ASSERT_TRUE(control::queue_recipe(state, std::nullopt, b, "import time\ntime.sleep(60)\n"));
  auto b_recipe = state.setup(b).recipe();
  const auto b_run = *b_recipe.get_process();
  ASSERT_TRUE(control::queue_recipe(
      state, std::nullopt, a,
      "import runpy, sys\nsys.argv = ['claim', '2', '1']\nrunpy.run_path('" + client + "', run_name='__main__')\n"));
  auto a_recipe = state.setup(a).recipe();
  const auto a_pid = *a_recipe.get_pid();
  ASSERT_TRUE(orv_test::eventually([&] { return a_recipe.get_status() == RecipeStatus::Complete; }, 30s))
      << orv_types::recipe::to_str(a_recipe.get_status());
  EXPECT_EQ(lines_of(settings.user_recipe_stdout_file("1")), (std::vector<std::string>{"refused 2", "registered 1"}));
  EXPECT_EQ(b_recipe.get_process(), b_run) << "user 2's run untouched";
  EXPECT_TRUE(orv_util::process::is_running(b_run));
  EXPECT_EQ(b_recipe.get_status(), RecipeStatus::Running);

  // Outside every run: the claim holds and the takeover kills user 2's run.
  const auto out = root.path / "outside.out";
  auto out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  orv_util::command::Launch outside;
  outside.argv = {"python3", client, "2"};
  outside.env = orv_util::command::environment_with({{"ORV_TCP_ADDRESS", "127.0.0.1"},
                                                     {"ORV_TCP_PORT", std::to_string(settings.servers.tcp.port)},
                                                     {"TAKE_SLOT", "1"}});
  outside.out = out_fd;
  auto spawned = orv_util::command::SystemRunner().spawn(outside);
  ::close(out_fd);
  ASSERT_TRUE(spawned);
  auto ended = orv_util::command::wait_child(*spawned);
  ASSERT_TRUE(ended && ended->success());
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"registered 2", "acknowledged"}));
  EXPECT_EQ(b_recipe.get_pid(), static_cast<std::uint64_t>(*spawned));
  EXPECT_FALSE(orv_util::process::is_running(b_run));

  auto db = orv_entity::DatabaseConnection::connect(settings.database_path().string());
  ASSERT_TRUE(db);
  const std::string killed = "killed recipe in sim mode with PID " + std::to_string(b_run.pid);
  EXPECT_TRUE(orv_test::eventually([&] { return logged(*db, killed) == 1; })) << killed;
  const std::string a_end = "recipe with PID " + std::to_string(a_pid) + " completed in sim mode";
  EXPECT_TRUE(orv_test::eventually([&] { return logged(*db, a_end) == 1; })) << a_end;
  std::this_thread::sleep_for(1500ms);  // later passes add nothing
  EXPECT_EQ(logged(*db, a_end), 1);
  EXPECT_EQ(logged(*db, killed), 1);

  EXPECT_TRUE(run.stop());
}

// A recipe of user 3 holds the recipe socket's every place for registered
// connections: its own connection, then 255 that register as user 3 and sit
// idle. Another user's recipe still registers and runs to its end, in the
// place of the idlest of user 3's; user 3's run goes on on its own
// connection, which is never the one closed.
TEST(RecipeRun, OneUsersIdleHoldersLeaveRoomForAnotherUsersRecipe) {
  Service run;
  ASSERT_TRUE(run.up());
  auto& state = *run.state;
  const auto& settings = run.settings;
  const auto& root = run.root;
  namespace control = orv_app_lib::state::recipe;
  const auto holder = UserId::user(3), visitor = UserId::user(4);

  const auto go = root.path / "go";
  const std::string holders = std::string(ORV_TEST_DIR) + "/idle_holders.py";
  ASSERT_TRUE(control::queue_recipe(state, std::nullopt, holder,
                                    "import runpy, sys\nsys.argv = ['holders', '" + go.string() + "', '" +
                                        std::to_string(orv_app_lib::server::accept::kMaxConnections - 1) +
                                        "']\nrunpy.run_path('" + holders + "', run_name='__main__')\n"));
  auto held = state.setup(holder).recipe();
  const auto holder_out = settings.user_recipe_stdout_file("3");
  // The deadlines only catch a hang: each registration reads the process tables.
  ASSERT_TRUE(orv_test::eventually(
      [&] {
        const auto lines = lines_of(holder_out);
        return std::find(lines.begin(), lines.end(), "holding") != lines.end();
      },
      120s))
      << orv_types::recipe::to_str(held.get_status());

  const std::string code = "import runpy; runpy.run_path('" + std::string(ORV_TEST_DIR) + "/recipe_client.py')";
  ASSERT_TRUE(control::queue_recipe(state, std::nullopt, visitor, code));
  auto visiting = state.setup(visitor).recipe();
  ASSERT_TRUE(orv_test::eventually([&] { return visiting.get_prompt().has_value(); }, 30s))
      << orv_types::recipe::to_str(visiting.get_status());
  orv_app_lib::handlers::HandlerMessage answer;
  answer.user_id = visitor;
  answer.request = {"do_recipe_prompt", nullptr};
  answer.state = state;
  ASSERT_TRUE(orv_app_lib::handlers::handle_do_recipe_prompt(answer));
  ASSERT_TRUE(orv_test::eventually([&] { return visiting.get_status() == RecipeStatus::Complete; }, 30s))
      << orv_types::recipe::to_str(visiting.get_status());
  const auto visitor_out = lines_of(settings.user_recipe_stdout_file("4"));
  ASSERT_FALSE(visitor_out.empty());
  EXPECT_EQ(visitor_out.back(), "done");

  EXPECT_EQ(held.get_status(), RecipeStatus::Running);
  std::ofstream(go.string()) << "go";
  const auto ended = [&] {
    const auto lines = lines_of(holder_out);
    return !lines.empty() && lines.back() == "done";
  };
  ASSERT_TRUE(orv_test::eventually(ended, 30s)) << orv_types::recipe::to_str(held.get_status());
  const auto lines = lines_of(holder_out);
  EXPECT_EQ(lines[lines.size() - 2], "closed 1");
  EXPECT_EQ(held.get_status(), RecipeStatus::Complete);

  EXPECT_TRUE(run.stop());
}

}  // namespace

}  // namespace recipe_run_test
