// The recipe monitor against real child processes and real output files.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/system/system_settings.hpp"
#include "net_fixture.hpp"
#include "orv_bg/bg/monitor.hpp"
#include "orv_util/command/runner.hpp"

namespace {

namespace fs = std::filesystem;
using orv_app_lib::db::log_event::system::SystemLogEvent;
using orv_app_lib::db::log_event::system::SystemLogEventType;
using orv_bg::bg::monitor::ProcessInformation;
using orv_types::recipe::RecipeStatus;
using UserId = common::types::user::UserId;

struct Root {
  fs::path path;
  Root() {
    std::string t = (fs::temp_directory_path() / "orv-monitor-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child that sleeps until it is killed; reaped at the end.
struct Child {
  pid_t pid = -1;
  Child() {
    orv_util::command::SystemRunner runner;
    if (auto r = runner.spawn({{"sleep", "60"}})) pid = *r;
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)orv_util::command::wait_child(pid);
    pid = -1;
  }
  ~Child() { end(); }
};

struct Fixture {
  Root root;
  orv_app_lib::state::AppState state{256, [&] {
                                       auto s = common::system::SystemSettings::default_settings();
                                       s.root = root.path.string();
                                       return s;
                                     }()};
  ProcessInformation info;

  std::vector<SystemLogEvent> pass() {
    orv_app_lib::handlers::HandlerResponse events;
    EXPECT_TRUE(orv_bg::bg::monitor::monitor_recipe(state, info, events));
    std::vector<SystemLogEvent> out;
    for (const auto& e : events.log_events) out.push_back(std::get<SystemLogEvent>(e.event));
    return out;
  }
  orv_types::recipe::UserRecipe recipe(const UserId& u) { return state.setup(u).recipe(); }
};

enum class Proc { Ended, Alive, Stopped };

TEST(RecipeMonitor, StatusFollowsTheProcessAndItsStderr) {
  struct Case {
    UserId user;
    RecipeStatus before;
    Proc proc;
    std::string stderr_text;
    RecipeStatus after;
    std::optional<SystemLogEventType> event;
    std::string detail_tail;  // the end of the detail after the pid
  };
  const std::vector<Case> cases{
      {UserId::lab(), RecipeStatus::Running, Proc::Ended, "", RecipeStatus::Complete,
       SystemLogEventType::RecipeCompleted, " completed in lab mode"},
      {UserId::user(4), RecipeStatus::Running, Proc::Ended, "", RecipeStatus::Complete,
       SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {UserId::user(4), RecipeStatus::Running, Proc::Ended, "Traceback\nValueError\n", RecipeStatus::Failed,
       SystemLogEventType::RecipeFailed, " failed in sim mode: Traceback\nValueError\n"},
      {UserId::user(4), RecipeStatus::Killed, Proc::Ended, "", RecipeStatus::Killed, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Killed, Proc::Ended, "boom", RecipeStatus::Failed,
       SystemLogEventType::RecipeFailed, " failed in sim mode: boom"},
      {UserId::user(4), RecipeStatus::Running, Proc::Alive, "warning", RecipeStatus::Running, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Queued, Proc::Stopped, "", RecipeStatus::Queued, std::nullopt, ""},
      {UserId::user(4), RecipeStatus::Running, Proc::Stopped, "", RecipeStatus::Paused, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto text = c.user.to_string();
    const auto label = text + " " + std::string(orv_types::recipe::to_str(c.before)) + " " + c.stderr_text;
    Child child;
    ASSERT_GT(child.pid, 0);
    auto recipe = f.recipe(c.user);
    recipe.assign_pid(static_cast<std::uint64_t>(child.pid));
    recipe.update_status(orv_types::recipe::to_str(c.before));
    write(f.state.settings()->user_recipe_stdout_file(text), "out\n");
    write(f.state.settings()->user_recipe_stderr_file(text), c.stderr_text);
    if (c.proc == Proc::Ended) child.end();
    if (c.proc == Proc::Stopped) {
      ::kill(child.pid, SIGSTOP);
      ASSERT_TRUE(orv_bg::testing::eventually([&] {
        auto p = orv_util::process::find_process(*recipe.get_process());
        return p && p->status == orv_util::process::ProcessStatus::Stopped;
      }));
    }

    auto events = f.pass();
    EXPECT_EQ(recipe.get_status(), c.after) << label;
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << label;
    if (c.event) {
      EXPECT_EQ(events[0].kind, *c.event) << label;
      EXPECT_EQ(events[0].detail, "recipe with PID " + std::to_string(*recipe.get_pid()) + c.detail_tail) << label;
    }
    const auto files = recipe.to_recipe().file_data;
    ASSERT_TRUE(files.std_out) << label;
    EXPECT_EQ(files.std_out->size, 4u);
    EXPECT_FALSE(files.log) << "no log directory";
    if (c.proc == Proc::Stopped) ::kill(child.pid, SIGCONT);
  }
}

TEST(RecipeMonitor, EachRunLogsItsEndOnceAndFileFactsAloneUpdateTheRecord) {
  Fixture f;
  const auto user = UserId::user(2);
  const auto& settings = *f.state.settings();
  auto recipe = f.recipe(user);

  // No process: a new stdout size is taken, the status stays, nothing logged.
  write(settings.user_recipe_stdout_file("2"), "a");
  EXPECT_TRUE(f.pass().empty());
  write(settings.user_recipe_stdout_file("2"), "abc");
  EXPECT_TRUE(f.pass().empty());
  EXPECT_EQ(recipe.to_recipe().file_data.std_out->size, 3u);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Fresh);

  // A run that reported "complete" itself and then ended logs once, also
  // when its files change later.
  Child first;
  recipe.assign_pid(static_cast<std::uint64_t>(first.pid));
  recipe.update_status("complete");
  EXPECT_TRUE(f.pass().empty()) << "still running";
  first.end();
  EXPECT_EQ(f.pass().size(), 1u);
  write(settings.user_logs_path("2") / "run.log", "x");
  EXPECT_TRUE(f.pass().empty());
  ASSERT_TRUE(recipe.to_recipe().file_data.log);
  EXPECT_EQ(recipe.to_recipe().file_data.log->name, "run.log");

  // The next run logs its own end.
  Child second;
  recipe.assign_pid(static_cast<std::uint64_t>(second.pid));
  recipe.update_status("running");
  second.end();
  EXPECT_EQ(f.pass().size(), 1u);
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Complete);
}

TEST(RecipeMonitor, AnUnreadableStderrStopsThePass) {
  Fixture f;
  Child child;
  auto recipe = f.recipe(UserId::user(1));
  recipe.assign_pid(static_cast<std::uint64_t>(child.pid));
  child.end();
  // Not UTF-8: the text cannot be read.
  write(f.state.settings()->user_recipe_stderr_file("1"), std::string("\xff\xfe", 2));
  orv_app_lib::handlers::HandlerResponse events;
  EXPECT_FALSE(orv_bg::bg::monitor::monitor_recipe(f.state, f.info, events));
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Fresh) << "retried at the next pass";
}

}  // namespace
